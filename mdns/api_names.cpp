// The C interface's name conversions (include/mdnsembed.h). Kept apart from
// api.cpp so that they link without the engine and the platform: the
// daemon's tests put them under a fake core.
#include "wire/name.h"

extern "C" {

MDNS_API mDNSu8 *MakeDomainLabelFromLiteralString(domainlabel *label, const char *cstr) {
    return mdns::wire::makeLabelFromLiteral(label, cstr);
}

MDNS_API mDNSu8 *MakeDomainNameFromDNSNameString(domainname *name, const char *cstr) {
    return mdns::wire::makeNameFromPresentation(name, cstr);
}

}  // extern "C"
