// The one check of every header and cookie a writer puts into a file that a
// client replays (env.local.yaml, env.yaml's common headers): what no HTTP
// client would send is never written.
#pragma once

#include <string>
#include <string_view>

namespace zorvat::header_gate {

// RFC 9110's tchar: letters, digits and !#$%&'*+-.^_`|~.
bool is_tchar(char c);
// A header name that HTTP carries: one token or more of tchar. An HTTP/2
// pseudo-header (":authority") is no header a client writes either.
bool is_token(std::string_view name);
// HTTP's control characters: U+0000-U+001F but the tab, and U+007F.
bool is_control(char c);
// The first control character of `s` as "U+000D"; empty when it holds none.
std::string control_in(std::string_view s);

// Why a header cannot be written as it stands, in words that name neither
// the value nor its text ("its value holds the control character U+0001");
// empty when it can.
//  - a header name must be a token (an empty name, a blank or a ":" in it
//    makes a line no server reads as that header, and requests refuses it);
//  - a value holds no control character.
std::string header_fault(std::string_view name, std::string_view value);
// Why a cookie cannot be written, as the words that follow its name in the
// refusal ("holds the control character U+000D in its value"); empty when it
// can. Its name and value hold no control character (curl sends a cookie's
// name as written, an empty one too). auth-import refuses a cookie by this
// check alone, so that breaking it breaks the import's tests.
std::string cookie_fault(std::string_view name, std::string_view value);

// The name as a message shows it: the text in quotes with control
// characters written \xHH, cut at 40 characters.
std::string shown_name(std::string_view name);

}  // namespace zorvat::header_gate
