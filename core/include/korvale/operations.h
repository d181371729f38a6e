// Justification and record chain: term keys, the scores of an applied operation,
// evolution records and their chain hash, and the merged-concept identifier.
#pragma once

#include "korvale/types.h"

namespace korvale::operations {

// Returns SHA-256 of the structure map in the hash-input encoding.
Hash compute_structure_hash(const StructureMap& structure);

}  // namespace korvale::operations
