#include "notifier/SmsNotifier.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/MailMessage.h>
#include <Poco/Net/MailRecipient.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SMTPClientSession.h>
#include <Poco/Net/SecureSMTPClientSession.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <exception>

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

namespace
{

const std::string kResultPrefix = "SmsNotifier";
// Anonymous and unencrypted suites are named out, so that the server always has to show a
// certificate whatever the host's OpenSSL policy allows.
const std::string kCipherList = "ALL:!ADH:!LOW:!EXP:!MD5:!aNULL:!eNULL:@STRENGTH";
const std::size_t kShortestNumber = 6;
const std::size_t kLongestNumber = 15;

// OpenSSL's reason for the first certificate it refused in this thread's current session, so
// that a handshake that fails names the certificate check: POCO reports that failure as a
// bare "SSL Exception" or "Invalid socket". Empty while none was refused.
thread_local std::string refusedCertificate;

// OpenSSL's default verification, its verdict unchanged; a refusal is noted.
int noteRefusal(int verified, X509_STORE_CTX* store)
{
    if (verified != 1 && refusedCertificate.empty())
        refusedCertificate = Poco::format(
            "%s (certificate at depth %d)",
            std::string(X509_verify_cert_error_string(X509_STORE_CTX_get_error(store))),
            X509_STORE_CTX_get_error_depth(store));
    return verified;
}

// The TLS settings of one SMTP session: the default trusted CAs, depth 9, and the server's
// certificate and host name always verified. OpenSSL's own verdict decides: the context's
// verification callback passes on OpenSSL's default verdict, not POCO's, which would ask the
// process-wide invalid-certificate handlers (one of which an "openSSL." key may have made
// accepting).
Poco::Net::Context::Ptr makeTlsContext()
{
    Poco::Net::Context::Params params;
    params.verificationMode = Poco::Net::Context::VERIFY_STRICT;
    params.verificationDepth = 9;
    params.loadDefaultCAs = true;
    params.cipherList = kCipherList;
    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    context->enableExtendedCertificateVerification(true);
    SSL_CTX_set_verify(context->sslContext(), SSL_VERIFY_PEER, noteRefusal);
    return context;
}

// The message with every line end as CRLF, a bare CR or LF as well. POCO's mail stream
// dot-stuffs only lines that follow a CRLF, and some servers take a bare LF as a line end: a
// line "." after a bare LF would end the mail early there and let the rest of the message
// pass as SMTP commands.
std::string withCrlfLineEnds(const std::string& message)
{
    std::string text;
    text.reserve(message.size() + message.size() / 16);
    for (std::size_t i = 0; i < message.size(); ++i)
    {
        const char c = message[i];
        if (c != '\r' && c != '\n')
        {
            text += c;
            continue;
        }
        if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n')
            ++i;
        text += "\r\n";
    }
    return text;
}

// Appends the text of the exception being handled: " SMTP exception : " and its display text
// for a `SmtpError` (the library's refusals and network failures), " exception : " and its
// what() text for any other std::exception, " exception : unknown" for anything else.
template <class SmtpError>
void appendCurrentException(std::string& result)
{
    try
    {
        throw;
    }
    catch (const SmtpError& error)
    {
        result += " SMTP exception : " + error.displayText();
    }
    catch (const std::exception& error)
    {
        result += " exception : ";
        result += error.what();
    }
    catch (...)
    {
        result += " exception : unknown";
    }
}

}  // namespace

SmsNotifier::SmsNotifier(const Settings& settings)
    : logger_(Poco::Logger::get("SmsNotifier")), settings_(settings)
{
}

bool SmsNotifier::isValidDestination(const std::string& destination)
{
    const std::size_t start = (!destination.empty() && destination.front() == '+') ? 1 : 0;
    const std::size_t digits = destination.size() - start;
    if (digits < kShortestNumber || digits > kLongestNumber)
        return false;
    return std::all_of(destination.begin() + static_cast<std::ptrdiff_t>(start), destination.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

bool SmsNotifier::send(const std::string& destination, const std::string& message,
                       std::string& result)
{
    result = kResultPrefix;
    bool sent = false;
    if (!isValidDestination(destination))
    {
        result += " invalid destination";
    }
    else
    {
        Poco::Net::MailMessage mail;
        fillMail(destination, message, mail);
        sent = deliver(mail, result);
    }
    if (!sent)
        logger_.error(result);
    return sent;
}

void SmsNotifier::fillMail(const std::string& destination, const std::string& message,
                           Poco::Net::MailMessage& mail) const
{
    mail.setSender(settings_.smtpSender);
    mail.addRecipient(Poco::Net::MailRecipient(Poco::Net::MailRecipient::PRIMARY_RECIPIENT,
                                               destination + "@" + settings_.smsProvider));
    // Unchanged when it is ASCII, otherwise RFC 2047 encoded words ("=?UTF-8?q?...?=").
    mail.setSubject(Poco::Net::MailMessage::encodeWord(settings_.smsFrom, "UTF-8"));
    mail.setContentType("text/plain; charset=UTF-8");
    mail.setContent(withCrlfLineEnds(message), Poco::Net::MailMessage::ENCODING_8BIT);
}

bool SmsNotifier::deliver(const Poco::Net::MailMessage& mail, std::string& result) const
{
    refusedCertificate.clear();
    const bool sent = deliverNamingFailure(mail, result);
    if (!refusedCertificate.empty())
        result +=
            "; the SMTP server's certificate failed the certificate check: " + refusedCertificate;
    return sent;
}

bool SmsNotifier::deliverNamingFailure(const Poco::Net::MailMessage& mail,
                                       std::string& result) const
{
    try
    {
        const Poco::Net::Context::Ptr context = makeTlsContext();
        Poco::Net::SecureSMTPClientSession session(settings_.smtpHost,
                                                   static_cast<Poco::UInt16>(settings_.smtpPort));
        bool sent = false;
        try
        {
            session.login();
            if (!session.startTLS(context))
            {
                // No credentials go to a server that would see them in the clear.
                result += " failed to start SSL/TLS session";
            }
            else
            {
                session.login(Poco::Net::SMTPClientSession::AUTH_LOGIN, settings_.smtpUser,
                              settings_.smtpPassword);
                session.sendMessage(mail);
                result += " send message successfully";
                sent = true;
            }
        }
        catch (...)
        {
            appendCurrentException<Poco::Net::SMTPException>(result);
        }
        session.close();
        return sent;
    }
    catch (...)
    {
        // Setting up TLS, connecting or closing.
        appendCurrentException<Poco::Net::NetException>(result);
    }
    return false;
}

}  // namespace Notifier
