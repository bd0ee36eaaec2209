#include "edcconnector/InputFormats.h"

#include <Poco/Format.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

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

// The entry pattern: an optional minus only when the format begins with one, 0 or at most
// intLength digits without a leading zero, then a point and at most precision decimals when
// the format has decimals; the whole number may be left out.
std::string entryPattern(bool minusFirst, long intLength, int precision)
{
    std::string pattern = minusFirst ? "^-?" : "^";
    pattern += Poco::format("((0|([1-9]([0-9]{0,%?d})))", std::max(intLength - 1, 0L));
    if (precision >= 1)
        pattern += Poco::format("(\\.\\d{0,%d})?", precision);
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
    const bool minusFirst = !format.empty() && format.front() == '-';
    const std::size_t dot = format.find('.');
    precision = dot == std::string::npos ? 0 : static_cast<int>(format.size() - dot - 1);
    long intLength = static_cast<long>(dot == std::string::npos ? format.size() : dot);
    if (minusFirst)
        --intLength;
    pattern = entryPattern(minusFirst, intLength, precision);

    if (scanned.ended || scanned.overflow)
        return unparsable(format, status, logger);
    if (scanned.count == 0)
        return unknown(status, logger);
    const double integer = static_cast<double>(std::llabs(scanned.numbers[0]));
    if (scanned.count == 1)
    {
        step = 1;
        maximum = integer;
    }
    else
    {
        // In double precision, so that the largest decimals do not wrap to a step of 1 / 0.
        const double decimals = static_cast<double>(scanned.numbers[1]);
        step = 1 / (decimals + 1);
        maximum = integer + decimals / (decimals + 1);
    }
    // The sign comes from the format, so that "-0.9" allows -0.9 as its pattern does.
    minimum = minusFirst ? -maximum : 0;
    return true;
}

double roundToStep(double value, double step)
{
    return std::floor((value + step * 0.5) / step) * step;
}

}  // namespace EdcConnector
