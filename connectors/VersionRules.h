#pragma once

#include <string>

// The rules about a study's versions that every path changing them keeps alike, the version
// commands of /api/config and the JSON:API writes: versions are made by an import, copy or
// sync only; a "Published" version and the study's active version are not removed one by one
// (removing the whole study still takes them); two versions of a study never share a name.
class VersionRules
{
public:
    // Why a write is refused: the reply's status and message, status 0 when it is not.
    struct Refusal
    {
        int status = 0;
        std::string message;
    };

    // The refusal of removing the version versionId of the study database: 403 "Failed to
    // delete: '<database>'; state is 'Published'." for a Published version, else 409 for the
    // study's active version. A refusal is logged as a warning.
    static Refusal refuseRemoval(const std::string& database, const std::string& versionId,
                                 bool published, bool active);

    // The message of a name that another version of the study has (403).
    static const std::string duplicateName;
    // The message of a version made otherwise than by a version command (409).
    static const std::string madeByCommands;
};
