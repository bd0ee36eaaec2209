/*
 * Fills a temporary directory with three sets of certificates by running a Python script once per
 * set, then joins two of the CA files into one bundle. All of it happens in the constructor, so
 * the path getters work on finished files.
 */
#include "tests/support/TestCertificates.h"

#include <Poco/Exception.h>
#include <Poco/FileStream.h>
#include <Poco/Path.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

#include "tests/support/StandInProcess.h"

namespace Testing
{

TestCertificates::TestCertificates()
{
    directory_.createDirectories();
    make("good", {"--host", "127.0.0.1", "--host", "localhost"});
    make("wrong", {"--host", "wrong.example.test"});
    make("self", {"--host", "127.0.0.1", "--self-signed"});
    // This must follow the make() calls, whose output it reads; "self" is left out so that clients
    // using the bundle reject it.
    Poco::FileOutputStream out(bundle());
    for (const std::string name : {"good", "wrong"})
    {
        Poco::FileInputStream in(path(name + "/ca.pem"));
        Poco::StreamCopier::copyStream(in, out);
    }
}

std::string TestCertificates::path(const std::string& name) const
{
    return Poco::Path(directory_.path()).append(name).toString();
}

void TestCertificates::make(const std::string& name, const std::vector<std::string>& args) const
{
    std::vector<std::string> command{StandInProcess::sourceDir() + "/testing/certificates.py",
                                     path(name)};
    command.insert(command.end(), args.begin(), args.end());
    auto handle = Poco::Process::launch(StandInProcess::python(), command);
    // Waiting makes the files complete before they are read, and a non-zero exit code ends the
    // construction.
    if (handle.wait() != 0)
        throw Poco::RuntimeException("testing/certificates.py failed for", name);
}

}  // namespace Testing
