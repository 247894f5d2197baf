// libFuzzer target: the raw HTTP request parser, the request-line test and the
// choice between a curl command and a raw request, over arbitrary bytes. A
// ValueError is a refusal; anything else is a finding.
#include "zorvat/analyzer/drovik/drovik.hpp"
#include "zorvat/base/errors.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace dv = zorvat::drovik;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    dv::matches_request_line(text);
    for (const std::string_view scheme : {"https", "http"}) {
        try {
            dv::parse_http_request_text(text, scheme).to_value(false);
        } catch (const zorvat::ValueError&) {
        }
    }
    try {
        const dv::ParsedRequest req = dv::parse_request_text(text);
        if (!req.input_format) std::abort();  // a parsed request always says its kind
        req.to_value(true);
    } catch (const zorvat::ValueError&) {
    }
    return 0;
}
