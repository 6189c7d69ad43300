// What the run found, printed for people (default) or as one tab-separated
// line per record for scripts (-p):
//
//   PTR  <owner>  <target>
//   SRV  <owner>  <priority>  <weight>  <port>  <target>
//   TXT  <owner>  <string>...          ("" for an empty string)
//   A    <owner>  <address>            (AAAA likewise)
//
// Names are in presentation form with RFC 1035 escapes (a space is \032), so
// no field holds a blank or a tab; whatever could act on a terminal is
// escaped too, in every form (escape.h). An IPv6 link-local address carries the
// interface it was heard on ("fe80::1%eth0").
//
// Follow mode prints one line per change of the list: "+ " or "- ", then the
// type or instance as the list shows it ("+\t" or "-\t" before a -p line).
#pragma once

#include "options.h"
#include "records.h"

namespace browse {

// Prints the result and returns how many items it found: types, instances,
// or (resolve) SRV records of the instance.
int printResult(const Options &opts, const RecordTable &table);

// Follow mode: prints what appeared in the list and what left it since the
// last call. Returns the number of appearances.
int printChanges(const Options &opts, const RecordTable &table);

// The one line on stderr when nothing was found within the wait.
void reportNothing(const Options &opts);

}  // namespace browse
