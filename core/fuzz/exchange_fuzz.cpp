// Feeds arbitrary bytes to the JSON parser and to both document readers. A text
// that parses must print and parse back to the same value, and a document a reader
// accepts must come back unchanged through its writer and reader; else abort.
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

void check_state(const nlohmann::json& doc) {
  auto state = korvale::exchange::state_from_json(doc);
  if (!state) return;
  auto back =
      korvale::exchange::state_from_json(reparsed(korvale::exchange::state_to_json(*state)));
  require(back.has_value() && back->cached_hash == state->cached_hash &&
          back->concepts == state->concepts && back->relations == state->relations &&
          back->structure == state->structure);
}

void check_records(const nlohmann::json& doc) {
  auto records = korvale::exchange::records_from_json(doc);
  if (!records) return;
  auto back =
      korvale::exchange::records_from_json(reparsed(korvale::exchange::records_to_json(*records)));
  require(back.has_value() && *back == *records);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) {
    require(!doc.error().message().empty());
    return 0;
  }
  require(reparsed(*doc) == *doc);
  check_state(*doc);
  check_records(*doc);
  return 0;
}
