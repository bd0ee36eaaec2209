#include "edcconnector/InputFormats.h"

#include <Poco/Format.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "edcconnector/TextScanner.h"

namespace EdcConnector
{

namespace
{

const int kLongestText = 0x8000;

bool fail(const std::string& message, Status& status, Poco::Logger& logger)
{
    status.setError(message);
    logger.error(message);
    return false;
}

bool unparsable(const std::string& format, Status& status, Poco::Logger& logger)
{
    return fail(Poco::format("failed to parse '%s' :: '%s'", std::string("input-format"), format),
                status, logger);
}

bool unknown(Status& status, Poco::Logger& logger)
{
    return fail(Poco::format("unknown parsing format '%s'", std::string("input-format")), status,
                logger);
}

// The most decimals a number format may have: more than a double carries mean nothing, and
// far more make a pattern that regular expression engines refuse.
const std::size_t kMostDecimals = std::numeric_limits<double>::digits10;

// How many decimal digits value is written with (1 for 0).
int digitCount(std::int64_t value)
{
    int count = 1;
    for (; value >= 10; value /= 10)
        ++count;
    return count;
}

// The entry pattern: an optional minus only for a negative format, 0 or at most intDigits
// digits without a leading zero, then a point and at most precision decimals when the format
// has decimals; the whole number may be left out.
std::string entryPattern(bool negative, int intDigits, int precision)
{
    std::string pattern = negative ? "^-?" : "^";
    // Appended, not formatted: an import makes one pattern per number measurement.
    pattern += "((0|([1-9]([0-9]{0,";
    pattern += std::to_string(intDigits - 1);
    pattern += "})))";
    if (precision >= 1)
    {
        pattern += "(\\.\\d{0,";
        pattern += std::to_string(precision);
        pattern += "})?";
    }
    pattern += ")?$";
    return pattern;
}

}  // namespace

bool parseTextFormat(const std::string& format, int& maxLength, bool& singleLine, Status& status,
                     Poco::Logger& logger)
{
    if (format.empty())
    {
        maxLength = kLongestText;
        singleLine = false;
        return true;
    }
    const TextScanner::Result scanned = TextScanner::scan(format, "X(%u)");
    if (scanned.ended || scanned.overflow)
        return unparsable(format, status, logger);
    if (scanned.count != 1)
        return unknown(status, logger);
    if (scanned.numbers[0] > std::numeric_limits<int>::max())
        return unparsable(format, status, logger);
    maxLength = static_cast<int>(scanned.numbers[0]);
    singleLine = true;
    return true;
}

bool parseNumberFormat(const std::string& format, double& minimum, double& maximum, double& step,
                       int& precision, std::string& pattern, Status& status, Poco::Logger& logger)
{
    const TextScanner::Result scanned = TextScanner::scan(format, "%d.%u");
    if (scanned.ended || scanned.overflow)
        return unparsable(format, status, logger);
    if (scanned.count == 0)
        return unknown(status, logger);
    // -2147483648 is refused too: its maximum would lie outside the 32-bit range.
    const std::int64_t integer = std::llabs(scanned.numbers[0]);
    const bool hasDecimals = scanned.count == 2;
    if (integer > std::numeric_limits<std::int32_t>::max() ||
        (hasDecimals && scanned.digits[1] > kMostDecimals))
        return unparsable(format, status, logger);
    // The sign is that of the integer part, also behind blanks, so that "-0.9" and " -5" allow
    // the negative values their patterns admit.
    const bool negative = format[format.find_first_not_of(" \t\n\v\f\r")] == '-';
    // Precision and pattern follow the numbers read, so that text after them ("99x") admits
    // no value beyond the maximum.
    precision = hasDecimals ? static_cast<int>(scanned.digits[1]) : 0;
    pattern = entryPattern(negative, digitCount(integer), precision);
    if (hasDecimals)
    {
        // In double precision, so that the largest decimals do not wrap to a step of 1 / 0.
        const double decimals = static_cast<double>(scanned.numbers[1]);
        step = 1 / (decimals + 1);
        maximum = static_cast<double>(integer) + decimals / (decimals + 1);
    }
    else
    {
        step = 1;
        maximum = static_cast<double>(integer);
    }
    minimum = negative ? -maximum : 0;
    return true;
}

double roundToStep(double value, double step)
{
    return std::floor((value + step * 0.5) / step) * step;
}

}  // namespace EdcConnector
