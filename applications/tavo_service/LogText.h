#pragma once

#include <string>

// Text that came from a client goes into the log through these helpers, so that a request
// cannot forge or break log lines.

// True when the text holds a byte below 0x20 or the byte 0x7f (NUL, CR, LF, ESC, DEL, ...).
bool hasControlCharacters(const std::string& text);

// The text with every control character written as "\xNN" (two upper-case hex digits) and
// every backslash doubled, so that the escaped form cannot be mistaken for another text.
std::string escapeControlCharacters(const std::string& text);

// The text with every control character written as "\xNN" and nothing else changed: what the
// log does to every message (EscapingChannel), so that a text escaped by
// escapeControlCharacters goes through unchanged.
std::string escapeOnlyControlCharacters(const std::string& text);
