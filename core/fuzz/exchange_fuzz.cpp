// Feeds arbitrary bytes to the JSON parser and to both document readers. A text
// that parses must print and parse back to the same value; a reader must give the
// same result for the text as for the value parsed from it; and a document a
// reader accepts must come back unchanged through its writer and reader; else abort.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvale/exchange.h"

namespace {

using korvale::exchange::parse_json;
using korvale::exchange::to_pretty_text;

void require(bool condition) {
  if (!condition) std::abort();
}

nlohmann::json reparsed(const nlohmann::json& value) {
  auto again = parse_json(to_pretty_text(value));
  require(again.has_value());
  return std::move(*again);
}

// The same result: both the value, or both the same error.
template <class T>
bool same(const std::expected<T, korvale::exchange::DocumentError>& from_text,
          const std::expected<T, korvale::EngineError>& from_value, auto&& equal) {
  if (from_text.has_value() != from_value.has_value()) return false;
  if (!from_value) return std::get<korvale::EngineError>(from_text.error()) == from_value.error();
  return equal(*from_text, *from_value);
}

bool same_state(const korvale::KnowledgeState& a, const korvale::KnowledgeState& b) {
  return a.cached_hash == b.cached_hash && a.concepts == b.concepts &&
         a.relations == b.relations && a.structure == b.structure;
}

void check_state(std::string_view text, const nlohmann::json& doc) {
  auto state = korvale::exchange::state_from_json(doc);
  require(same(korvale::exchange::state_from_text(text), state, same_state));
  if (!state) return;
  auto back =
      korvale::exchange::state_from_json(reparsed(korvale::exchange::state_to_json(*state)));
  require(back.has_value() && same_state(*back, *state));
}

void check_records(std::string_view text, const nlohmann::json& doc) {
  auto records = korvale::exchange::records_from_json(doc);
  require(same(korvale::exchange::records_from_text(text), records,
               [](const auto& a, const auto& b) { return a == b; }));
  if (!records) return;
  auto back =
      korvale::exchange::records_from_json(reparsed(korvale::exchange::records_to_json(*records)));
  require(back.has_value() && *back == *records);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = parse_json(text);
  if (!doc) {
    require(!doc.error().message().empty());
    auto checked = korvale::json_text::check_json(text);
    require(!checked && checked.error().message() == doc.error().message());
    return 0;
  }
  require(reparsed(*doc) == *doc);
  check_state(text, *doc);
  check_records(text, *doc);
  return 0;
}
