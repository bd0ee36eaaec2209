/*
 * Matches a text against a small pattern from left to right and collects the numbers and words its
 * fields pick out. TextScanner::scan makes a Scan for one call; its run walks the pattern while
 * pos_ walks the text. Each field goes through readFieldSpec and then field, which hands it to
 * textField or numberField. The first element that fails ends the walk, and what was gathered so
 * far is returned, so the count tells how far a match got.
 */
#include "edcconnector/TextScanner.h"

#include <Poco/Exception.h>

#include <cctype>
#include <limits>

namespace EdcConnector
{
namespace
{

bool isBlank(char c)
{
    // The cast is needed because std::isspace is undefined for negative values other than EOF,
    // which a plain char can hold.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// One field of a pattern: its conversion letter and its width (0: none).
struct FieldSpec
{
    char conversion = 0;
    std::size_t width = 0;
};

// Reads the field that starts at pattern[at] ("%"); leaves `at` behind it.
FieldSpec readFieldSpec(std::string_view pattern, std::size_t& at)
{
    FieldSpec spec;
    ++at;
    while (at < pattern.size() && isDigit(pattern[at]))
    {
        // The width is built digit by digit: "%12u" gives 1, then 1 * 10 + 2 = 12.
        spec.width = spec.width * 10 + static_cast<std::size_t>(pattern[at] - '0');
        ++at;
    }
    if (at == pattern.size() || (pattern[at] != 'u' && pattern[at] != 'd' && pattern[at] != 's'))
    {
        throw Poco::InvalidArgumentException("unknown scan field in pattern", std::string(pattern));
    }
    spec.conversion = pattern[at++];
    return spec;
}

// Scans the text from `pos` on; keeps the state of one scan.
class Scan
{
public:
    explicit Scan(std::string_view text) : text_(text) {}

    TextScanner::Result run(std::string_view pattern)
    {
        std::size_t at = 0;
        while (at < pattern.size())
        {
            const char element = pattern[at];
            if (isBlank(element))
            {
                skipBlanks();
                ++at;
            }
            else if (element == '%')
            {
                // readFieldSpec has already moved at behind the field, so this branch does not
                // advance it.
                if (!field(readFieldSpec(pattern, at)))
                {
                    break;
                }
            }
            else
            {
                if (atEnd())
                {
                    noteEnd();
                    break;
                }
                if (text_[pos_] != element)
                {
                    break;
                }
                ++pos_;
                ++at;
            }
        }
        return result_;
    }

private:
    bool atEnd() const { return pos_ >= text_.size(); }

    void skipBlanks()
    {
        while (!atEnd() && isBlank(text_[pos_]))
        {
            ++pos_;
        }
    }

    void noteEnd()
    {
        // A text that runs out after a filled field is a partial match: "%u-%u" on "5" gives count
        // 1 and leaves ended false.
        if (result_.count == 0)
        {
            result_.ended = true;
        }
    }

    bool field(const FieldSpec& spec)
    {
        skipBlanks();
        if (atEnd())
        {
            noteEnd();
            return false;
        }
        const bool filled = spec.conversion == 's' ? textField(spec.width) : numberField(spec);
        if (filled)
        {
            ++result_.count;
        }
        return filled;
    }

    bool textField(std::size_t width)
    {
        const std::size_t start = pos_;
        // field has skipped blanks and ruled out the end, so at least one character is taken here.
        while (!atEnd() && !isBlank(text_[pos_]) && (width == 0 || pos_ - start < width))
        {
            ++pos_;
        }
        result_.texts.emplace_back(text_.substr(start, pos_ - start));
        return true;
    }

    bool numberField(const FieldSpec& spec)
    {
        const std::size_t limit =
            spec.width == 0 ? std::numeric_limits<std::size_t>::max() : spec.width;
        std::size_t taken = 0;
        bool negative = false;
        // The sign uses up one place of the width: "%1d" on "-5" takes the sign, has no room for a
        // digit and fails.
        if (spec.conversion == 'd' && (text_[pos_] == '-' || text_[pos_] == '+'))
        {
            negative = text_[pos_] == '-';
            ++pos_;
            ++taken;
        }
        // The bound applies to the magnitude, so a negative "%d" may reach 2147483648 but a
        // positive one only 2147483647.
        const std::int64_t bound =
            spec.conversion == 'u' ? std::numeric_limits<std::uint32_t>::max()
            : negative ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
                       : std::numeric_limits<std::int32_t>::max();
        std::int64_t value = 0;
        std::size_t digits = 0;
        while (!atEnd() && taken < limit && isDigit(text_[pos_]))
        {
            value = value * 10 + (text_[pos_] - '0');
            // Checked after each digit, so value stays far below the 64-bit limit however long the
            // number is.
            if (value > bound)
            {
                result_.overflow = true;
                return false;
            }
            ++pos_;
            ++taken;
            ++digits;
        }
        // Without this check a lone sign or a letter would be stored as 0.
        if (digits == 0)
        {
            return false;
        }
        result_.numbers.push_back(negative ? -value : value);
        result_.digits.push_back(digits);
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    TextScanner::Result result_;
};

}  // namespace

TextScanner::Result TextScanner::scan(std::string_view text, std::string_view pattern)
{
    return Scan(text).run(pattern);
}

}  // namespace EdcConnector
