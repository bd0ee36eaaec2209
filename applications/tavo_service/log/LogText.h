#pragma once

#include <string>

// Text goes into the log and onto standard error through these helpers, so that no text a
// request or a file carries can forge or break a line.

// True when the text holds a byte below 0x20 or the byte 0x7f (NUL, CR, LF, ESC, DEL, ...).
bool hasControlCharacters(const std::string& text);

// True when escapeControlCharacters would change the text: it holds a control character or a
// backslash.
bool needsEscaping(const std::string& text);

// The text with every control character written as "\xNN" (two upper-case hex digits) and
// every backslash doubled, so that the escaped form reads back to this text and no other.
std::string escapeControlCharacters(const std::string& text);
