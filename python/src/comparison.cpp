// The comparison methods of PyKnowledgeState: the diff with another object's
// state, the AGM report of the last operation, and extraction classification.
#include "comparison.h"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "knowledge_state.h"
#include "korvale/agm.h"
#include "korvale/classification.h"

namespace korvale::py {

namespace {

// The threshold used when classify_extraction gets no refine_threshold or gets None; it goes
// through the same finiteness and [0, 1] checks as a given value.
constexpr double kDefaultRefineThreshold = 0.3;
// The reinforce threshold is fixed here, so callers can change only the refine threshold.
constexpr double kReinforceThreshold = 0.95;

// The Python name of each classification, by variant index.
constexpr std::array<const char*, 4> kClassificationNames = {"assert", "refine", "revise",
                                                             "reinforce"};
// Keeps the name table in step with the variant: adding an alternative without adding its name
// fails to compile, since names are looked up by index().
static_assert(kClassificationNames.size() == std::variant_size_v<ExtractionClassification>);

// Returns a list of the text field of each entry's element in `map`, in the
// entries' order, skipping identifiers the map lacks.
template <class Entries, class Map, class Key, class Field>
Ref texts_in(const Entries& entries, const Map& map, Key key, Field field) {
  // Each identifier is looked up in the given map, and the text member is read through the member
  // pointer `field`. That lets one template serve both concepts (Concept::term) and structure
  // nodes (StructureNode::title). For example, entries {a, b} with only a in the map yield a
  // one-item list.
  Ref list = new_list();
  for (const auto& entry : entries) {
    auto it = map.find(key(entry));
    if (it != map.end()) append(list, text(it->second.*field));
  }
  return list;
}

// Key extractors for texts_in: plain identifier lists pass through unchanged, while modified
// entries are pairs whose first element is the identifier.
const auto kId = [](const auto& id) -> const auto& { return id; };
const auto kModifiedId = [](const auto& entry) -> const auto& { return entry.first; };

// The diff runs from this object's state to other's. Added nodes take their titles from other;
// removed and modified ones take them from this object, matching what concept_diff_dict does for
// concepts. The structure keys are then added to that same dict.
Ref diff(const KnowledgeStateObject& self, const KnowledgeStateObject* other) {
  const StateDiff d = self.state.diff(other->state);
  Ref dict = concept_diff_dict(d, self.state, other->state);
  const StructureMap& older = self.state.structure;
  set_item(dict, "structure_added",
           texts_in(d.structure_added, other->state.structure, kId, &StructureNode::title));
  set_item(dict, "structure_removed",
           texts_in(d.structure_removed, older, kId, &StructureNode::title));
  set_item(dict, "structure_modified",
           texts_in(d.structure_modified, older, kModifiedId, &StructureNode::title));
  return dict;
}

// Maps each postulate outcome to its text; any result that is neither Violated nor Satisfied reads
// "not_applicable".
std::string postulate_str(const PostulateResult& result) {
  if (const auto* violated = std::get_if<postulate::Violated>(&result)) {
    return "violated: " + violated->reason;
  }
  return std::holds_alternative<postulate::Satisfied>(result) ? "satisfied" : "not_applicable";
}

// Checks the last record's operation, taking `before` as the state it was applied to and this
// object's state as its result. An object with no records, such as a fresh one or one from
// from_json, raises ValueError.
Ref agm_report(const KnowledgeStateObject& self, const KnowledgeStateObject* before) {
  auto records = self.records.records();
  if (records.empty()) raise(PyExc_ValueError, "no operation has been applied to this state");
  const AgmReport report =
      agm::check_agm_compliance(before->state, records.back().operation, self.state);
  // An outcome that is not applicable still counts as satisfied; only a Violated outcome makes
  // this false, and the minimality score plays no part.
  const bool all_satisfied =
      !std::holds_alternative<postulate::Violated>(report.closure) &&
      !std::holds_alternative<postulate::Violated>(report.success) &&
      !std::holds_alternative<postulate::Violated>(report.vacuity) &&
      !std::holds_alternative<postulate::Violated>(report.consistency);
  Ref dict = new_dict();
  set_item(dict, "closure", text(postulate_str(report.closure)));
  set_item(dict, "success", text(postulate_str(report.success)));
  set_item(dict, "vacuity", text(postulate_str(report.vacuity)));
  set_item(dict, "consistency", text(postulate_str(report.consistency)));
  set_item(dict, "minimality_score", number(report.minimality_score));
  set_item(dict, "all_satisfied", boolean(all_satisfied));
  return dict;
}

// Returns x as the shortest decimal that reads back to it, without an exponent
// and without a fraction when it is integral; NaN, inf and -inf otherwise.
std::string plain_decimal(double x) {
  // NaN and the infinities are handled first, because fixed formatting has no digits for them.
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // Room for the fixed form of any finite double, which for magnitudes near 1e308 runs past 300
  // digits.
  char digits[400];
  // With no precision given, to_chars writes the shortest digits that read back to x, so 1.5 gives
  // "1.5" and 2.0 gives "2".
  auto end = std::to_chars(digits, digits + sizeof digits, x, std::chars_format::fixed).ptr;
  return std::string(digits, end);
}

// An omitted argument and None both arrive here as nullopt and take the default of 0.3.
double refine_threshold(std::optional<double> given) {
  const double x = given.value_or(kDefaultRefineThreshold);
  // This runs before the range test because NaN compares false with both bounds and would slip
  // past it. For example, 1.5 fails the range test and raises "refine_threshold must be within [0,
  // 1], got 1.5".
  if (!std::isfinite(x)) {
    raise(PyExc_ValueError, "refine_threshold must be finite, got " + plain_decimal(x));
  }
  if (x < 0.0 || x > 1.0) {
    raise(PyExc_ValueError, "refine_threshold must be within [0, 1], got " + plain_decimal(x));
  }
  return x;
}

// Returns a pointer into `classification` when the held alternative derives from ExtractionMatch,
// and null otherwise; the pointer is valid only as long as that variant.
const ExtractionMatch* match_of(const ExtractionClassification& classification) {
  return std::visit(
      [](const auto& kind) -> const ExtractionMatch* {
        if constexpr (std::is_base_of_v<ExtractionMatch, std::decay_t<decltype(kind)>>) {
          return &kind;
        } else {
          return nullptr;
        }
      },
      classification);
}

Ref classify_extraction(const KnowledgeStateObject& self, std::string term, std::string definition,
                        std::optional<double> threshold) {
  // Only the refine threshold comes from the caller; the reinforce threshold is always 0.95.
  const ClassificationThresholds thresholds{refine_threshold(threshold), kReinforceThreshold};
  const ExtractionClassification classification =
      classification::classify_extraction(self.state, term, definition, thresholds);
  const ExtractionMatch* match = match_of(classification);
  Ref dict = new_dict();
  // The variant index picks the name from kClassificationNames. A classification with no match
  // gets None for both concept_id and similarity.
  set_item(dict, "classification", text(kClassificationNames[classification.index()]));
  set_item(dict, "concept_id", match ? text(match->concept_id.to_string()) : none());
  set_item(dict, "similarity", match ? number(match->similarity) : none());
  return dict;
}

// KnowledgeStateArg rejects anything that is not a PyKnowledgeState with a TypeError, which
// convert_argument prefixes with the argument's name.
constexpr Signature<KnowledgeStateArg> kDiff{"PyKnowledgeState.diff", {"other"}};
constexpr Signature<KnowledgeStateArg> kAgmReport{"PyKnowledgeState.agm_report", {"before"}};
// An omitted refine_threshold becomes nullopt, and Optional maps None to nullopt as well, so both
// reach refine_threshold() the same way.
constexpr Signature<Text, Text, Default<Optional<F64>, std::nullopt>> kClassifyExtraction{
    "PyKnowledgeState.classify_extraction", {"term", "definition", "refine_threshold"}};

const PyMethodDef kComparisonMethods[] = {
    method<diff, kDiff>("diff($self, other)\n--\n\n"
                        "Compute the diff between this state and another."),
    method<agm_report, kAgmReport>(
        "agm_report($self, before)\n--\n\n"
        "Full AGM compliance report for the operation that produced THIS state,\n"
        "relative to `before` (the predecessor state the operation was applied to).\n"
        "\n"
        "This is the proof-carrying verifier the ZUB determinism boundary relies on:\n"
        "the four AGM postulate checks + the minimal-change score, computed by the\n"
        "symbolic engine, never by a learned model.\n"
        "\n"
        "Returns a dict with:\n"
        "  - \"closure\" / \"success\" / \"vacuity\" / \"consistency\": str\n"
        "    (\"satisfied\" | \"not_applicable\" | \"violated: <reason>\")\n"
        "  - \"minimality_score\": float in [0, 1]\n"
        "  - \"all_satisfied\": bool\n"
        "\n"
        "Raises ValueError if no operation has been applied to this state."),
    method<classify_extraction, kClassifyExtraction>(
        "classify_extraction($self, term, definition, refine_threshold=None)\n--\n\n"
        "Classify an extracted concept against current state using Jaccard similarity.\n"
        "\n"
        "Returns a dict with:\n"
        "  - \"classification\": \"assert\" | \"refine\" | \"revise\"\n"
        "  - \"concept_id\": UUID string (for refine/revise, None for assert)\n"
        "  - \"similarity\": float (for refine/revise, None for assert)"),
};

}  // namespace

// Terms of added concepts come from `newer`; removed and modified ones come from `older`, because
// only that state still holds them as they were.
Ref concept_diff_dict(const StateDiff& diff, const KnowledgeState& older,
                      const KnowledgeState& newer) {
  Ref dict = new_dict();
  set_item(dict, "concepts_added",
           texts_in(diff.concepts_added, newer.concepts, kId, &Concept::term));
  set_item(dict, "concepts_removed",
           texts_in(diff.concepts_removed, older.concepts, kId, &Concept::term));
  set_item(dict, "concepts_modified",
           texts_in(diff.concepts_modified, older.concepts, kModifiedId, &Concept::term));
  // Relations are reported only as counts, not as their contents.
  set_item(dict, "relations_added", integer(diff.relations_added.size()));
  set_item(dict, "relations_removed", integer(diff.relations_removed.size()));
  return dict;
}

std::span<const PyMethodDef> comparison_methods() { return kComparisonMethods; }

}  // namespace korvale::py
