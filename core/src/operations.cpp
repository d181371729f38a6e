// Justification and record chain: term keys, the scores of an applied operation,
// evolution records and their chain hash, and the merged-concept identifier.
#include "korvale/operations.h"

#include "korvale/serialization.h"

namespace korvale::operations {

Hash compute_structure_hash(const StructureMap& structure) {
  std::string out;
  serialization::write_structure_map(out, structure);
  return serialization::compute_hash(out);
}

}  // namespace korvale::operations
