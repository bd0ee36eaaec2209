#pragma once

#include <Poco/Logger.h>

#include <string>

#include "notifier/NotifierInterface.h"

namespace Poco::Net
{
class MailMessage;
}  // namespace Poco::Net

namespace Notifier
{

// Sends a text message as a mail through an SMTP server (STARTTLS, then AUTH LOGIN) to the SMS
// provider's mail gateway, which turns the mail to "<phone number>@<provider>" into an SMS.
// Made for one patient request; each send opens, uses and closes its own SMTP session and TLS
// settings. The process must have initialised POCO's TLS library (Poco::Net::initializeSSL)
// before the first send and keep it until the last one has returned; the notifier never
// initialises or ends it itself.
class SmsNotifier final : public NotifierInterface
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

    explicit SmsNotifier(const Settings& settings);

    // Result texts begin with "SmsNotifier"; success adds " send message successfully". A
    // destination that is no phone number (see isValidDestination) gives " invalid destination"
    // without any connection. Every failure is also logged at error level. The log never holds
    // the SMTP password nor the SMS account's user and password.
    bool send(const std::string& destination, const std::string& message,
              std::string& result) override;

    // True when `destination` is a phone number the gateway can take as the local part of its
    // address: an optional "+" followed by 6 to 15 digits, nothing else. Anything else could
    // steer the mail to another address.
    static bool isValidDestination(const std::string& destination);

private:
    void fillMail(const std::string& destination, const std::string& message,
                  Poco::Net::MailMessage& mail) const;
    // Connects, sends `mail` and closes the session; appends the outcome's text to `result`,
    // and OpenSSL's reason when the server's certificate failed the certificate check.
    bool deliver(const Poco::Net::MailMessage& mail, std::string& result) const;
    bool deliverNamingFailure(const Poco::Net::MailMessage& mail, std::string& result) const;

    Poco::Logger& logger_;
    Settings settings_;
};

}  // namespace Notifier
