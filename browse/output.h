// What the run found, printed for people (default) or as one tab-separated
// line per record for scripts (-p):
//
//   PTR  <owner>  <target>
//   SRV  <owner>  <priority>  <weight>  <port>  <target>
//   TXT  <owner>  <string>...          ("" for an empty string)
//   A    <owner>  <address>            (AAAA likewise)
//
// Names are in presentation form with RFC 1035 escapes (a space is \032), so
// no field holds a blank or a tab.
#pragma once

#include "options.h"
#include "records.h"

namespace browse {

// Prints the result and returns how many items it found: types, instances,
// or (resolve) SRV records of the instance.
int printResult(const Options &opts, const RecordTable &table);

}  // namespace browse
