#include "notifier/SmsNotifier.h"

namespace Notifier
{

void SmsNotifier::Settings::setSmtpHost(const std::string& value)
{
    smtpHost = value;
}

void SmsNotifier::Settings::setSmtpPort(int value)
{
    smtpPort = value;
}

void SmsNotifier::Settings::setSmtpUser(const std::string& value)
{
    smtpUser = value;
}

void SmsNotifier::Settings::setSmtpPassword(const std::string& value)
{
    smtpPassword = value;
}

void SmsNotifier::Settings::setSmtpSender(const std::string& value)
{
    smtpSender = value;
}

void SmsNotifier::Settings::setSmsUser(const std::string& value)
{
    smsUser = value;
}

void SmsNotifier::Settings::setSmsPassword(const std::string& value)
{
    smsPassword = value;
}

void SmsNotifier::Settings::setSmsProvider(const std::string& value)
{
    smsProvider = value;
}

void SmsNotifier::Settings::setSmsFrom(const std::string& value)
{
    smsFrom = value;
}

}  // namespace Notifier
