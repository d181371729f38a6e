// The result dictionaries of state comparisons, shared by the methods that
// compare two states of one object's history.
#pragma once

#include "args.h"
#include "korvale/diff.h"
#include "korvale/types.h"

namespace korvale::py {

// Returns a new dict with the concept and relation part of a diff from `older` to
// `newer`: "concepts_added" (terms in newer), "concepts_removed" and
// "concepts_modified" (terms in older), "relations_added" and "relations_removed"
// (counts). Lists keep the diff's identifier order; an identifier the state
// lacks contributes nothing.
Ref concept_diff_dict(const StateDiff& diff, const KnowledgeState& older,
                      const KnowledgeState& newer);

}  // namespace korvale::py
