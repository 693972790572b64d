// Fuzz target for the `q` parameter: the LZ-String decoder and the filter parser behind it, on
// both the compressed and the plain path, and the value-list endpoint's query parsing. Besides
// crashes, leaks and hangs it stops on broken promises: decoded text is UTF-8 within the output
// limit, and every condition has a column and an operator of the table.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/query_filters/lz_string.h"
#include "tools/query_filters/query_filters.h"
#include "tools/text/text.h"

namespace {

using namespace tools::query_filters;

bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = tools::text::Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void CheckFilters(const tools::Result<std::vector<QueryFilter>>& filters) {
  if (!filters) return;
  for (const QueryFilter& f : *filters) {
    bool known = false;
    for (const Operator& op : kOperators) known = known || op.name == f.op;
    if (f.column.empty() || !known || f.values.empty()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto decoded = DecompressFromEncodedURIComponent(input);
  if (decoded && (decoded->size() > 3 * kMaxDecompressedUnits || !IsUtf8(*decoded))) {
    __builtin_trap();
  }

  CheckFilters(ParseFilters(input, "UTC", Encoding::kCompressed));
  CheckFilters(ParseFilters(input, "", Encoding::kPlain));

  auto param = ParseColumnParam(input);
  if (param && (param->column.empty() || (param->text && param->text->empty()))) __builtin_trap();
  return 0;
}
