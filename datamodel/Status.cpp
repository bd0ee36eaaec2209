/*
 * Names a status by the sign of its code, and replaces code and message together.
 */
#include "datamodel/Status.h"

namespace EdcConnector
{

std::string Status::toString() const
{
    if (code_ > 0)
        return "warning";
    if (code_ < 0)
        return "error";
    return "success";
}

void Status::set(int code, const std::string& message)
{
    code_ = code;
    message_ = message;
}

}  // namespace EdcConnector
