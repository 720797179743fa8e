// Making a standalone executable from the unconfigured Starter.
#pragma once

#include "tools/pack/options.hpp"

namespace velm_pack {

// The output is the Starter's bytes with the field blocks filled in, its
// section-name table extended by the payload section's name, the section
// headers with the payload section's header last, and right behind them the
// payload: module declarations, start-up forms, command tail, to the end of
// the file. Throws pack_error, leaving no output file, when the inputs are
// not fit to be packed.
void pack(const pack_options& options);

}  // namespace velm_pack
