/*
 * Checks both directions of MimeMap, file name to type and type to extension, together with what
 * each lookup logs. A hit must log nothing; a miss must return the fallback and log one error
 * naming what was not found.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MimeMap.h"
#include "tests/support/LogCapture.h"

namespace
{
struct Case
{
    std::string input;
    std::string expected;
    // The error line expected, empty when the lookup must succeed silently.
    std::string errorLine;
};
}  // namespace

TEST(MimeMapTest, TableHoldsTwentyThreeEntries)
{
    EXPECT_EQ(MimeMap::table().size(), 23u);
}

TEST(MimeMapTest, MimeTypeByExtension)
{
    // The extension is what follows the last dot, compared with its case: "x.tar.gz" is looked up
    // as "gz" and "PNG" is unknown. A leading dot counts too, so ".htaccess" has the extension
    // "htaccess".
    const std::vector<Case> cases{
        {"a.png", "image/png", ""},
        {"/srv/www/a.jpg", "image/jpeg", ""},
        {"x.tar.gz", "application/octet-stream", "Failed to map 'gz' to mimetype"},
        {"a.b.js", "application/javascript", ""},
        {"sub/index.html", "text/html", ""},
        {"a.PNG", "application/octet-stream", "Failed to map 'PNG' to mimetype"},
        {"a.jpeg", "application/octet-stream", "Failed to map 'jpeg' to mimetype"},
        {"README", "application/octet-stream", "Failed to map '' to mimetype"},
        {".htaccess", "application/octet-stream", "Failed to map 'htaccess' to mimetype"},
    };
    for (const Case& c : cases)
    {
        // Made anew for each case, so that the messages counted below come from this lookup alone.
        Testing::LogCapture log("MimeMap");
        EXPECT_EQ(MimeMap().getMimeType(c.input), c.expected) << c.input;
        const auto messages = log.messages();
        if (c.errorLine.empty())
        {
            EXPECT_TRUE(messages.empty()) << c.input;
            continue;
        }
        // Ends the test on a wrong count, since messages[0] is read next.
        ASSERT_EQ(messages.size(), 1u) << c.input;
        EXPECT_EQ(messages[0].getText(), c.errorLine);
        EXPECT_EQ(messages[0].getPriority(), Poco::Message::PRIO_ERROR);
    }
}

TEST(MimeMapTest, ExtensionByMimeTypeIsTheSmallestAndIgnoresCase)
{
    // Where extensions share a type the first in string order wins, as "htm" sorts before "html".
    // Control characters of an unknown type are logged as \x0D\x0A, which keeps the message on one
    // line.
    const std::vector<Case> cases{
        {"text/html", "htm", ""},
        {"image/tiff", "tif", ""},
        {"image/svg+xml", "svg", ""},
        {"audio/webm", "weba", ""},
        {"video/webm", "webm", ""},
        {"image/jpeg", "jpg", ""},
        {"IMAGE/PNG", "png", ""},
        {"Application/PDF", "pdf", ""},
        {"x/y", "bin", "Failed to map 'x/y' to extension"},
        {"image/png\r\nforged", "bin", "Failed to map 'image/png\\x0D\\x0Aforged' to extension"},
    };
    for (const Case& c : cases)
    {
        Testing::LogCapture log("MimeMap");
        EXPECT_EQ(MimeMap().getExtension(c.input), c.expected) << c.input;
        const auto texts = log.texts();
        if (c.errorLine.empty())
            EXPECT_TRUE(texts.empty()) << c.input;
        else
            EXPECT_EQ(texts, std::vector<std::string>{c.errorLine});
    }
}
