// Text made safe for a terminal: what operators' commands print (-t, -probe, -test-alarm) holds
// texts that others wrote (a node's error text, a configured name or URL), and none of them may
// move the cursor, clear the screen or start a line of its own.
#pragma once

#include <string>
#include <string_view>

namespace gw {

// Appends s to *out with every byte that a terminal would act on escaped:
//   \ -> \\     \a \b \t \n \v \f \r -> those escapes     other bytes < 0x20 and 0x7F -> \xNN
//   U+0080..U+009F, U+00AD, U+200E, U+200F, U+202A..U+202E, U+2028, U+2029, U+2066..U+2069,
//   U+FEFF -> \uNNNN (controls, invisible and direction marks)
//   each byte of an invalid UTF-8 sequence -> \xNN            everything else as it is
// With quote set (for example '"'), that character is escaped too (\").
void AppendPrintable(std::string* out, std::string_view s, char quote = '\0');

// s as AppendPrintable writes it.
std::string Printable(std::string_view s);

// Appends outside text (a node's error text, a configured name, an alert's label) to *out so that
// it stays on the line it is written in, for the texts that go to a chat group: each line break
// (LF, CR, VT, FF, U+0085, U+2028, U+2029) becomes one space, every other byte or code point that
// AppendPrintable escapes but the backslash is escaped as it escapes them, and the rest is kept.
void AppendOneLine(std::string* out, std::string_view s);

// s as AppendOneLine writes it.
std::string OneLine(std::string_view s);

}  // namespace gw
