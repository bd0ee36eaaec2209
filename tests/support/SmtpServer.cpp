/*
 * Runs a local mail server script as a child process and reads back what it received from files in
 * a spool directory. The constructor turns the options into command-line arguments and starts the
 * child; from then on the two sides share only that directory. The query methods read the spool
 * afresh on each call, so a result shows what the server had written by then.
 */
#include "tests/support/SmtpServer.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Path.h>
#include <Poco/String.h>

#include <algorithm>

namespace Testing
{

// spool_ is declared before process_, so its path already exists as a name when the arguments are
// built; swapping the two members would break this.
SmtpServer::SmtpServer(const Options& options)
    : process_("smtp_server.py", arguments(spool_.path(), options))
{
}

std::vector<std::string> SmtpServer::arguments(const std::string& spool, const Options& options)
{
    std::vector<std::string> args{"--spool",    spool,        "--user",
                                  options.user, "--password", options.password};
    // The certificate alone decides on TLS; a key without a certificate is ignored.
    if (!options.certificate.empty())
        args.insert(args.end(), {"--tls", options.certificate, options.key});
    if (!options.offerLogin)
        args.push_back("--no-login");
    if (options.refuseLogin)
        args.push_back("--refuse-login");
    return args;
}

std::vector<std::string> SmtpServer::commands() const
{
    std::vector<std::string> verbs;
    const std::string path = Poco::Path(spool_.path()).append("commands.log").toString();
    // Without a log file the answer is an empty list, not an exception.
    if (!Poco::File(path).exists())
        return verbs;
    Poco::FileInputStream in(path);
    std::string verb;
    while (in >> verb)
        verbs.push_back(verb);
    return verbs;
}

std::vector<Poco::JSON::Object::Ptr> SmtpServer::messages() const
{
    std::vector<std::string> names;
    for (Poco::DirectoryIterator it(spool_.path()), end; it != end; ++it)
    {
        if (Poco::startsWith(it.name(), std::string("message-")) &&
            Poco::endsWith(it.name(), std::string(".json")))
            names.push_back(it.path().toString());
    }
    // Directory iteration has no defined order, so the order of the result comes from comparing
    // the file names as text.
    std::sort(names.begin(), names.end());
    std::vector<Poco::JSON::Object::Ptr> result;
    for (const auto& name : names)
    {
        Poco::FileInputStream in(name);
        Poco::JSON::Parser parser;
        result.push_back(parser.parse(in).extract<Poco::JSON::Object::Ptr>());
    }
    return result;
}

std::string SmtpServer::header(const Poco::JSON::Object::Ptr& message, const std::string& name)
{
    const auto headers = message->getArray("headers");
    for (unsigned i = 0; i < headers->size(); ++i)
    {
        const auto pair = headers->getArray(i);
        // Names are compared without regard to case, and the first match wins when a header is
        // repeated.
        if (Poco::icompare(pair->getElement<std::string>(0), name) == 0)
            return pair->getElement<std::string>(1);
    }
    return "";
}

}  // namespace Testing
