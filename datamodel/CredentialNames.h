#pragma once

#include <string>

namespace EdcConnector
{

// Whether a query parameter or JSON member of that name holds a credential, whose value must
// reach no log line and no audit record. The name's words are its runs of ASCII letters, a new
// word also beginning at an upper-case letter that follows a lower-case one ("new-password",
// "X_Auth_Token", "newPassword" and "pass2" have the words new/password, X/Auth/Token,
// new/Password and pass). A name is a credential when one of its words, compared without
// regard to case, is "password", "passwd", "pwd", "pass", "secret", "token", "session",
// "auth", "otp", "pin", "passcode", "passphrase", "credential", "credentials" or "apikey", or
// when the word "api" is followed by the word "key" ("apiKey", "api-key", "api_key"). So
// "Password", "session-id", "PIN", "otpCode" and "X-Api-Key" are credentials; "passage",
// "sessions", "author", "spin", "pins" and "keys" are not.
//
// The capture-server request masks its credential query values with it, the request handlers
// in connectors/ the credentials of the requests they log and audit, and the JSON:API the
// attributes its item-level audit entries record.
bool isCredentialName(const std::string& name);

}  // namespace EdcConnector
