#include "edcconnector/VelmoranConnections.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Util/AbstractConfiguration.h>
#include <Poco/Util/Application.h>
#include <Poco/Util/MapConfiguration.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <tuple>
#include <utility>

namespace EdcConnector
{

namespace
{

// The configuration that holds the "openSSL.client." keys: the application's, or an empty one
// in a process without an application (the tests).
Poco::AutoPtr<Poco::Util::AbstractConfiguration> applicationConfig()
{
    try
    {
        return Poco::AutoPtr<Poco::Util::AbstractConfiguration>(
            &Poco::Util::Application::instance().config(), true);
    }
    catch (const Poco::NullPointerException&)
    {
        return new Poco::Util::MapConfiguration;
    }
}

}  // namespace

VelmoranConnections& VelmoranConnections::to(const std::string& host, Poco::UInt16 port, bool tls)
{
    using Key = std::tuple<std::string, Poco::UInt16, bool>;
    static std::mutex mutex;
    // Never destroyed: a connection still idle at exit is closed with the process, and no
    // TLS object outlives the TLS library's own clean-up.
    static auto* all = new std::map<Key, std::unique_ptr<VelmoranConnections>>;
    std::lock_guard<std::mutex> lock(mutex);
    auto& connections = (*all)[Key(host, port, tls)];
    if (!connections)
        connections.reset(new VelmoranConnections(host, port, tls));
    return *connections;
}

Poco::Net::Context::Ptr VelmoranConnections::clientContext()
{
    static std::mutex mutex;
    static Poco::Net::Context::Ptr context;
    std::lock_guard<std::mutex> lock(mutex);
    if (!context.isNull())
        return context;

    const std::string prefix = "openSSL.client.";
    auto config = applicationConfig();
    Poco::Net::Context::Params params;
    params.privateKeyFile = config->getString(prefix + "privateKeyFile", "");
    params.certificateFile = config->getString(prefix + "certificateFile", "");
    params.caLocation = config->getString(prefix + "caConfig", "");
    params.verificationDepth = config->getInt(prefix + "verificationDepth", 9);
    params.loadDefaultCAs = config->getBool(prefix + "loadDefaultCAFile", true);
    params.cipherList = config->getString(prefix + "cipherList", params.cipherList);
    // Strict: the host name is checked for loopback addresses too; "verificationMode" cannot
    // switch verification off.
    params.verificationMode = Poco::Net::Context::VERIFY_STRICT;
    Poco::Net::Context::Ptr made =
        new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    made->enableExtendedCertificateVerification(true);
    // The HTTPS sessions resume the session they are given only with the cache switched on.
    // The one session kept per server lives in VelmoranConnections; OpenSSL's own store would
    // only collect every session of every connection.
    made->enableSessionCache(true);
    SSL_CTX_set_session_cache_mode(made->sslContext(),
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    Poco::Net::SSLManager::InvalidCertificateHandlerPtr reject =
        new Poco::Net::RejectCertificateHandler(false);
    Poco::Net::SSLManager::instance().initializeClient(
        Poco::Net::SSLManager::PrivateKeyPassphraseHandlerPtr(), reject, made);
    context = made;
    return context;
}

VelmoranConnections::VelmoranConnections(std::string host, Poco::UInt16 port, bool tls)
    : host_(std::move(host)), port_(port), tls_(tls)
{
}

std::unique_ptr<VelmoranConnection> VelmoranConnections::take(Poco::Timespan reuseWithin)
{
    if (reuseWithin > 0)
    {
        if (auto idle = takeIdle(reuseWithin))
            return idle;
    }
    return makeConnection();
}

std::unique_ptr<VelmoranConnection> VelmoranConnections::takeIdle(Poco::Timespan reuseWithin)
{
    for (;;)
    {
        std::vector<Idle> expired;
        std::unique_ptr<VelmoranConnection> candidate;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto fresh = idle_.begin();
            while (fresh != idle_.end() && fresh->since.isElapsed(reuseWithin.totalMicroseconds()))
                ++fresh;
            std::move(idle_.begin(), fresh, std::back_inserter(expired));
            idle_.erase(idle_.begin(), fresh);
            if (idle_.empty())
                return nullptr;
            candidate = std::move(idle_.back().connection);
            idle_.pop_back();
        }
        // The expired ones close here, outside the lock.
        if (!candidate->serverClosed())
            return candidate;
    }
}

std::unique_ptr<VelmoranConnection> VelmoranConnections::makeConnection()
{
    if (!tls_)
        return std::make_unique<VelmoranConnection>(host_, port_, nullptr, nullptr);
    Poco::Net::Context::Ptr context = clientContext();
    Poco::Net::Session::Ptr resume;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        resume = tlsSession_;
    }
    return std::make_unique<VelmoranConnection>(host_, port_, context, resume);
}

void VelmoranConnections::giveBack(std::unique_ptr<VelmoranConnection> connection, bool replied,
                                   bool keepOpen)
{
    if (!connection)
        return;
    if (replied && tls_)
    {
        // Read now, not at the handshake: a TLS 1.3 server sends the ticket that makes the
        // session resumable after the handshake, and it has arrived once the reply has.
        if (Poco::Net::Session::Ptr current = connection->resumableSession())
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tlsSession_ = current;
        }
    }
    if (!keepOpen)
        return;
    connection->releaseLargeBuffers();
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(Idle{std::move(connection), Poco::Timestamp()});
}

}  // namespace EdcConnector
