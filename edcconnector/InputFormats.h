#pragma once

#include <Poco/Logger.h>

#include <string>

#include "datamodel/Status.h"

namespace EdcConnector
{

// The capture server's input formats of measurements, read into what a stored measurement
// holds. A text format is empty (multi-line, 32768 characters at most) or "X(<length>)" (one
// line of at most that many characters). A number format is a mask such as "999.99" or "-99.9":
// its integer part gives the largest value, its decimals the step and the precision, and a
// leading "-" allows negative values down to minus the largest.
//
// On failure the parse functions set the status error, log the same text at error level on the
// given logger and return false; the out-parameters are then not to be used. They keep no
// state; any thread may call them.

// maxLength and singleLine as the format says. A length that does not fit a signed 32-bit
// number does not parse.
bool parseTextFormat(const std::string& format, int& maxLength, bool& singleLine, Status& status,
                     Poco::Logger& logger);

// Range, step and precision of the values, and pattern, the regular expression that an entered
// text must match. The sign is that of the integer part, also behind leading blanks; text after
// the numbers changes nothing. The integer part is at most 2147483647 in magnitude, so minimum and
// maximum lie strictly between -2147483648 and 2147483648; a format beyond that, or with more
// than 15 decimals, does not parse.
bool parseNumberFormat(const std::string& format, double& minimum, double& maximum, double& step,
                       int& precision, std::string& pattern, Status& status, Poco::Logger& logger);

// value rounded to the nearest multiple of step; half-way goes up.
double roundToStep(double value, double step);

}  // namespace EdcConnector
