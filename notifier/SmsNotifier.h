#pragma once

#include <string>

namespace Notifier
{

// Sends SMS as mail through an SMTP server that forwards it to the SMS provider. This header
// holds its settings record; the notifier itself grows here.
class SmsNotifier
{
public:
    // The SMTP server and the SMS gateway account. The notifier copies the record.
    class Settings
    {
    public:
        Settings() = default;

        void setSmtpHost(const std::string& value);
        void setSmtpPort(int value);
        void setSmtpUser(const std::string& value);
        void setSmtpPassword(const std::string& value);
        void setSmtpSender(const std::string& value);
        void setSmsUser(const std::string& value);
        void setSmsPassword(const std::string& value);
        void setSmsProvider(const std::string& value);
        void setSmsFrom(const std::string& value);

        std::string smtpHost;
        int smtpPort = 0;
        std::string smtpUser;
        std::string smtpPassword;
        std::string smtpSender;
        std::string smsUser;
        std::string smsPassword;
        std::string smsProvider;
        std::string smsFrom;
    };
};

}  // namespace Notifier
