// The AGM compliance report: how one evolution operation fares against the four
// postulates the engine checks (closure, success, vacuity, consistency), with
// the operation's minimality score.
//
// The report reads the state before the operation, the operation and the state
// after it, and changes none of them. It is a report, not a gate: every
// postulate is always judged, each on its own, and nothing fails. Reasons are
// owned texts; the report keeps no reference into its inputs. Walks over a map go
// in ascending identifier order and walks over an operation's lists in list
// order, so the same inputs always give the same reasons.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "korvale/types.h"

namespace korvale {

namespace postulate {
struct Satisfied {
  friend bool operator==(const Satisfied&, const Satisfied&) = default;
};
struct Violated {
  std::string reason;
  friend bool operator==(const Violated&, const Violated&) = default;
};
struct NotApplicable {
  friend bool operator==(const NotApplicable&, const NotApplicable&) = default;
};
}  // namespace postulate

using PostulateResult =
    std::variant<postulate::Satisfied, postulate::Violated, postulate::NotApplicable>;

struct AgmReport {
  PostulateResult closure;
  PostulateResult success;
  PostulateResult vacuity;
  PostulateResult consistency;
  double minimality_score = 0.0;
  friend bool operator==(const AgmReport&, const AgmReport&) = default;
};

namespace agm {

// Returns the report of `operation` turning `before` into `after`. Nothing checks
// that `after` is what applying the operation to `before` gives.
AgmReport check_agm_compliance(const KnowledgeState& before, const EvolutionOperation& operation,
                               const KnowledgeState& after);

// Returns operations::normalize_term(term): the key by which terms match.
std::string normalize_term(std::string_view term);

}  // namespace agm
}  // namespace korvale
