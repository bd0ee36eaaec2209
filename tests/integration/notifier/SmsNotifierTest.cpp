#include <Poco/Environment.h>
#include <Poco/Format.h>
#include <Poco/JSON/Array.h>
#include <Poco/Net/AcceptCertificateHandler.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "notifier/SmsNotifier.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SmtpServer.h"
#include "tests/support/TestCertificates.h"

using Notifier::SmsNotifier;
using Testing::SmtpServer;

namespace
{

const std::string kSender = "study@tavo.example.test";
const std::string kProvider = "sms.example.test";
const std::string kNumber = "+491701234567";
const std::string kSmsUser = "sms-account-user";
// The SMS account's credentials differ from the SMTP login, which comes from SmtpServer::Options,
// so the log test can search for each of them separately.
const std::string kSmsPassword = "sms-account-secret";

// The process trusts the two CAs of the test certificates only, through SSL_CERT_FILE, which
// the notifier's default CAs come from.
class SmsNotifierTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        certificates_ = std::make_unique<Testing::TestCertificates>();
        // This has to be set before the first TLS connection: OpenSSL looks the variable up when
        // default CAs are loaded, and a context built earlier would not know the test CAs.
        Poco::Environment::set("SSL_CERT_FILE", certificates_->bundle());
    }

    static void TearDownTestSuite() { certificates_.reset(); }

    // Server options with the certificate `name` ("" for none: STARTTLS refused).
    static SmtpServer::Options options(const std::string& name = "good")
    {
        // With an empty name the certificate and key keep their defaults, and such a server
        // answers STARTTLS with a refusal.
        SmtpServer::Options options;
        if (!name.empty())
        {
            options.certificate = certificates_->certificate(name);
            options.key = certificates_->key(name);
        }
        return options;
    }

    static SmsNotifier::Settings settings(int port, const std::string& smsFrom = "Tavo Study")
    {
        // Default options supply the user and password the server expects, so the login matches
        // without repeating the values here. Only the port and the SMS sender name vary between
        // callers.
        const SmtpServer::Options account;
        SmsNotifier::Settings settings;
        settings.setSmtpHost("127.0.0.1");
        settings.setSmtpPort(port);
        settings.setSmtpUser(account.user);
        settings.setSmtpPassword(account.password);
        settings.setSmtpSender(kSender);
        settings.setSmsUser(kSmsUser);
        settings.setSmsPassword(kSmsPassword);
        settings.setSmsProvider(kProvider);
        settings.setSmsFrom(smsFrom);
        return settings;
    }

    // What one send() call produced: its return value, the text written to its output argument and
    // the error lines captured meanwhile.
    struct Outcome
    {
        bool sent;
        std::string result;
        std::vector<std::string> errors;  // lines the notifier logged at error level
    };

    static Outcome send(const SmsNotifier::Settings& settings,
                        const std::string& destination = kNumber,
                        const std::string& message = "Please take your measurement.")
    {
        // The capture is created before the notifier, so it covers construction as well as
        // sending, and its lines are read before it goes out of scope.
        Testing::LogCapture log("SmsNotifier");
        SmsNotifier notifier(settings);
        Outcome outcome;
        outcome.sent = notifier.send(destination, message, outcome.result);
        outcome.errors = log.texts(Poco::Message::PRIO_ERROR);
        return outcome;
    }

    static void expectFailureLogged(const Outcome& outcome)
    {
        EXPECT_FALSE(outcome.sent);
        // Comparing whole vectors demands exactly one error line, identical to the result text. A
        // failure that is logged twice, or in other words than the caller receives, does not pass.
        EXPECT_EQ(outcome.errors, std::vector<std::string>{outcome.result});
    }

    static bool contains(const std::vector<std::string>& verbs, const std::string& verb)
    {
        return std::find(verbs.begin(), verbs.end(), verb) != verbs.end();
    }

    // The smart pointer takes ownership, so pass a freshly allocated handler and do not delete it.
    // The setting applies to the whole process and outlasts the calling test.
    static void installClientCertificateHandler(Poco::Net::InvalidCertificateHandler* handler)
    {
        Poco::Net::SSLManager::instance().initializeClient(
            nullptr, Poco::Net::SSLManager::InvalidCertificateHandlerPtr(handler), nullptr);
    }

    static std::unique_ptr<Testing::TestCertificates> certificates_;
};

std::unique_ptr<Testing::TestCertificates> SmsNotifierTest::certificates_;

}  // namespace

TEST_F(SmsNotifierTest, SendDeliversTheMailThroughStartTlsAndLogin)
{
    const struct
    {
        std::string smsFrom;
        // Plain ASCII is expected unchanged. A non-ASCII name becomes a Q-encoded word: the two
        // UTF-8 bytes of the umlaut turn into =C3=BC and each space into an underscore.
        std::string subject;
    } cases[] = {
        {"Tavo Study (reminder)", "Tavo Study (reminder)"},
        {"Tavo Studie f\xC3\xBCr Sie", "=?UTF-8?q?Tavo_Studie_f=C3=BCr_Sie?="},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.smsFrom);
        // Each case gets its own server, so the verb list below describes exactly one session.
        SmtpServer server(options());
        const auto outcome =
            send(settings(server.port(), c.smsFrom), kNumber, "Dose: 2 mg\r\n.\r\nThank you");
        EXPECT_TRUE(outcome.sent);
        EXPECT_EQ(outcome.result, "SmsNotifier send message successfully");
        EXPECT_TRUE(outcome.errors.empty());
        // The exact order matters: AUTH may come only after TLS, and the second EHLO is needed
        // because SMTP discards what was learned before STARTTLS.
        EXPECT_EQ(server.commands(),
                  (std::vector<std::string>{"CONNECT", "EHLO", "STARTTLS", "TLS", "EHLO", "AUTH",
                                            "MAIL", "RCPT", "DATA", "QUIT"}));
        const auto messages = server.messages();
        // A fatal assertion, because the next line indexes the first message.
        ASSERT_EQ(messages.size(), 1u);
        const auto& mail = messages[0];
        EXPECT_EQ(mail->getValue<std::string>("mail_from"), kSender);
        const auto recipients = mail->getArray("rcpt_tos");
        ASSERT_EQ(recipients->size(), 1u);
        EXPECT_EQ(recipients->getElement<std::string>(0), kNumber + "@" + kProvider);
        EXPECT_EQ(mail->getValue<std::string>("login"), SmtpServer::Options().user);
        EXPECT_TRUE(mail->getValue<bool>("tls"));
        EXPECT_EQ(SmtpServer::header(mail, "From"), kSender);
        EXPECT_EQ(SmtpServer::header(mail, "To"), "<" + kNumber + "@" + kProvider + ">");
        EXPECT_EQ(SmtpServer::header(mail, "Subject"), c.subject);
        EXPECT_EQ(SmtpServer::header(mail, "Content-Type"), "text/plain; charset=UTF-8");
        EXPECT_EQ(SmtpServer::header(mail, "Content-Transfer-Encoding"), "8bit");
        // The lone dot in the middle would end DATA if sent as it is, so its arrival, with the
        // text after it, shows that it was escaped in transit. The closing line end is added to a
        // message that lacks one.
        EXPECT_EQ(mail->getValue<std::string>("body"), "Dose: 2 mg\r\n.\r\nThank you\r\n");
    }
}

TEST_F(SmsNotifierTest, EveryLineArrivesWholeWhateverItsLineEnds)
{
    // CRLF, a lone CR and a lone LF each count as one line end. In the third case "\r\n\n", "\r\r"
    // and "\n\r" are therefore two ends each, giving one blank line between the letters. A message
    // that already ends in a line end gains no second one, so the fifth and sixth cases share a
    // body.
    const struct
    {
        std::string message;
        std::string body;
    } cases[] = {
        {"first\n.\nsecond", "first\r\n.\r\nsecond\r\n"},
        {"first\r.\rsecond", "first\r\n.\r\nsecond\r\n"},
        {"a\r\n\nb\r\rc\n\rd", "a\r\n\r\nb\r\n\r\nc\r\n\r\nd\r\n"},
        {".\n.5 mg\n..\n...", ".\r\n.5 mg\r\n..\r\n...\r\n"},
        {"ends with\n.", "ends with\r\n.\r\n"},
        {"ends with\n.\n", "ends with\r\n.\r\n"},
        {"text\n.\nMAIL FROM:<x@evil.example>\nRCPT TO:<y@evil.example>\nDATA\nsmuggled\n.\n",
         "text\r\n.\r\nMAIL FROM:<x@evil.example>\r\nRCPT TO:<y@evil.example>\r\nDATA\r\n"
         "smuggled\r\n.\r\n"},
    };
    SmtpServer server(options());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.message);
        // The server is shared by all cases, so each one is measured against the count before it.
        const auto before = server.messages().size();
        const auto outcome = send(settings(server.port()), kNumber, c.message);
        EXPECT_TRUE(outcome.sent) << outcome.result;
        const auto messages = server.messages();
        // Stops here if nothing new arrived; otherwise back() would return the previous case's
        // message, or be called on an empty list.
        ASSERT_EQ(messages.size(), before + 1);
        EXPECT_EQ(messages.back()->getValue<std::string>("body"), c.body);
    }
    const auto verbs = server.commands();
    // One MAIL per case shows that the SMTP commands inside the last message stayed text and
    // started no further transaction.
    EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "MAIL"), static_cast<long>(std::size(cases)));
}

TEST_F(SmsNotifierTest, RefusedStartTlsSendsNoCredentials)
{
    SmtpServer server(options(""));
    const auto outcome = send(settings(server.port()));
    expectFailureLogged(outcome);
    EXPECT_EQ(outcome.result, "SmsNotifier failed to start SSL/TLS session");
    // The session ends with QUIT straight after the refusal. With no AUTH in the list, the login
    // was never sent over the unencrypted connection.
    EXPECT_EQ(server.commands(), (std::vector<std::string>{"CONNECT", "EHLO", "STARTTLS", "QUIT"}));
    EXPECT_TRUE(server.messages().empty());
}

TEST_F(SmsNotifierTest, RefusedLoginIsAnSmtpException)
{
    const struct
    {
        std::string name;
        bool offerLogin;
        bool refuseLogin;
        std::string result;
    } cases[] = {
        {"bad credentials", true, true,
         "SmsNotifier SMTP exception : SMTP Exception: Login using LOGIN password failed: 535 "
         "5.7.8 Authentication credentials invalid"},
        {"LOGIN not offered", false, false,
         "SmsNotifier SMTP exception : SMTP Exception: The mail service does not support LOGIN "
         "authentication: 250-localhost"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto serverOptions = options();
        serverOptions.offerLogin = c.offerLogin;
        serverOptions.refuseLogin = c.refuseLogin;
        SmtpServer server(serverOptions);
        const auto outcome = send(settings(server.port()));
        expectFailureLogged(outcome);
        // Only the beginning is compared, since the server's reply may continue. The second case,
        // for instance, quotes "250-localhost", where the hyphen marks a reply with more lines to
        // follow.
        EXPECT_EQ(outcome.result.substr(0, c.result.size()), c.result);
        EXPECT_FALSE(contains(server.commands(), "MAIL"));
        EXPECT_TRUE(server.messages().empty());
    }
}

TEST_F(SmsNotifierTest, ClosedPortIsAnSmtpException)
{
    // The server is started only to obtain a port number, then destroyed so that connecting to
    // that port is refused.
    std::optional<SmtpServer> server(options());
    const int port = server->port();
    server.reset();
    const auto outcome = send(settings(port));
    expectFailureLogged(outcome);
    EXPECT_EQ(outcome.result,
              Poco::format("SmsNotifier SMTP exception : Connection refused: 127.0.0.1:%d", port));
}

TEST_F(SmsNotifierTest, CertificateThatFailsVerificationEndsTheSessionBeforeLogin)
{
    const struct
    {
        std::string certificate;
        std::string result;
        // An empty value skips the suffix check below; the result's beginning is compared in both
        // cases.
        std::string check;  // the certificate check's reason, where OpenSSL refused it
    } cases[] = {
        {"self", "SmsNotifier exception : SSL Exception",
         "; the SMTP server's certificate failed the certificate check: self-signed "
         "certificate (certificate at depth 0)"},
        {"wrong", "SmsNotifier exception : Certificate validation error", ""},
    };
    // An accepting invalid-certificate handler installed for the process, as the key
    // "openSSL.client.invalidCertificateHandler.name" can make one, must not change the verdict.
    for (const bool processAcceptsInvalid : {false, true})
    {
        if (processAcceptsInvalid)
            installClientCertificateHandler(new Poco::Net::AcceptCertificateHandler(false));
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.certificate + (processAcceptsInvalid ? ", process accepts" : ""));
            SmtpServer server(options(c.certificate));
            const auto outcome = send(settings(server.port()));
            expectFailureLogged(outcome);
            EXPECT_EQ(outcome.result.substr(0, c.result.size()), c.result) << outcome.result;
            if (!c.check.empty())
            {
                EXPECT_TRUE(outcome.result.ends_with(c.check)) << outcome.result;
            }
            const auto verbs = server.commands();
            EXPECT_FALSE(contains(verbs, "AUTH"));
            EXPECT_FALSE(contains(verbs, "DATA"));
            EXPECT_TRUE(server.messages().empty());
        }
    }
    // Leaves a rejecting handler for the tests that follow. The loops above use only non-fatal
    // checks, so a failed expectation does not skip this line.
    installClientCertificateHandler(new Poco::Net::RejectCertificateHandler(false));
}

TEST_F(SmsNotifierTest, DestinationThatIsNoPhoneNumberOpensNoConnection)
{
    SmtpServer server(options());
    // The recipient is built as number@provider, so an at sign, comma, angle bracket or line break
    // could alter the address or add a command. "12345" shows that consisting of digits is not
    // enough.
    for (const std::string destination : {"a@b.example,c", "x@evil.example>",
                                          "4917012345\r\nRCPT TO:<x@evil.example>", "12345", ""})
    {
        SCOPED_TRACE(destination);
        const auto outcome = send(settings(server.port()), destination);
        expectFailureLogged(outcome);
        EXPECT_EQ(outcome.result, "SmsNotifier invalid destination");
    }
    // Even connecting would be recorded, as CONNECT, so an empty list proves that every
    // destination was turned down before any network traffic.
    EXPECT_TRUE(server.commands().empty());
}

TEST_F(SmsNotifierTest, NoSecretReachesTheLogAtTraceLevel)
{
    // The notifier is called directly here, not through the fixture's send(), so that one capture
    // spans both the accepted and the refused login.
    Testing::LogCapture log({"SmsNotifier", ""});
    for (const bool refuseLogin : {false, true})
    {
        auto serverOptions = options();
        serverOptions.refuseLogin = refuseLogin;
        SmtpServer server(serverOptions);
        SmsNotifier notifier(settings(server.port()));
        std::string result;
        EXPECT_EQ(notifier.send(kNumber, "text", result), !refuseLogin) << result;
    }
    // Guards the counts below, which would also be zero if nothing had been captured.
    EXPECT_FALSE(log.lines().empty());
    for (const auto& secret : {SmtpServer::Options().password, kSmsUser, kSmsPassword})
        EXPECT_EQ(log.count(secret), 0u) << secret;
}
