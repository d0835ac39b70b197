// The program that this executable's end-to-end tests run, which the build
// names for each executable: the rest of the tests is built once for all.
// Only what the name needs is included, so that this is all that each
// executable compiles on its own.
#include "support.hpp"

#include <string>

extern const std::string tool;
const std::string tool = COVOX2SVX_BINARY;
