// The patient connector's writes: measurement values, attachments and event values.

#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/String.h>

#include <array>

#include "datamodel/Database.h"
#include "datamodel/Measurement.h"
#include "datamodel/MongoConnection.h"
#include "edcconnector/VelmoranPatientConnector.h"

namespace EdcConnector
{
namespace
{

// Sends measurement values, attachments and event values to the capture server.
// setMeasurementValue uses the configured data type to choose between a plain text write and a
// multipart upload of decoded Base64. Text and event writes first read the stored value, then send
// an update holding both the new and the old one. Dates and times pass through exportValue on the
// way out, and its "-" result is turned into the error text below. Event writes end in
// applyTimepointValue, which hands back the expected date and time in place of the value sent.
const std::string kUnsupportedValue = "Value has unsupported value";

// Names the same three types, also without regard to case, that exportValue has layouts for. For
// other types exportValue returns "1" or "-" unless the value is a placeholder, so a measurement
// text must pass this test before it is converted.
bool isDateOrTime(const std::string& dataType)
{
    return Poco::icompare(dataType, "date-time") == 0 || Poco::icompare(dataType, "date") == 0 ||
           Poco::icompare(dataType, "time") == 0;
}

// The value of a Base64 symbol of the standard alphabet, -1 for a blank, tab or line end
// (skipped), -2 for "=" and -3 for anything else.
int symbolValue(char c)
{
    // The three ranges follow each other without a gap: "Z" gives 25, "a" 26, "z" 51, "0" 52 and
    // "9" 61.
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    switch (c)
    {
        case '+':
            return 62;
        case '/':
            return 63;
        case ' ':
        case '\t':
        case '\r':
        case '\n':
            return -1;
        case '=':
            return -2;
        default:
            return -3;
    }
}

// The bytes Base64 of the standard alphabet ("+", "/", "=" filling the last group) decodes
// to, skipping blanks, tabs and line ends, without decoding it; false for any other
// character, a group cut short or "=" before the end.
bool decodedSize(const std::string& text, std::size_t& size)
{
    // Counts "=" as well as data symbols, so that the remainder by 4 is the place within the
    // current group.
    std::size_t symbols = 0;
    std::size_t padding = 0;
    for (const char c : text)
    {
        const int value = symbolValue(c);
        if (value == -1)
            continue;
        // A data symbol after "=" is refused here, which keeps the padding in the last group.
        if (value == -3 || (value >= 0 && padding > 0))
            return false;
        // "=" only in the third and fourth place of a group, and then to its end.
        if (value == -2 && (++padding > 2 || symbols % 4 < 2))
            return false;
        ++symbols;
    }
    // Padding can't be left out: "TQ==" passes with four symbols, while "TQ" and "TQ=" are
    // refused.
    if (symbols % 4 != 0)
        return false;
    // Each group stands for three bytes, less one for each "=". "TWE=" gives 4 / 4 * 3 - 1 = 2. An
    // empty text is accepted with size 0.
    size = symbols / 4 * 3 - padding;
    return true;
}

// Appends what Base64 that decodedSize accepted decodes to.
void appendDecoded(const std::string& text, std::string& bytes)
{
    // The low "held" bits of "bits" are those not yet written out. For "TWE=", "T" (19) leaves 6
    // held; "W" (22) makes 12, of which the upper 8 give 77, "M"; "E" (4) makes 10 from the 4
    // left, giving 97, "a". The last 2 bits are dropped, so the count agrees with decodedSize.
    unsigned bits = 0;
    int held = 0;
    for (const char c : text)
    {
        const int value = symbolValue(c);
        if (value < 0)
            continue;  // blanks, and "=" at the end
        // Bits already written are shifted out at the top over a long text. That does no harm,
        // since the type is unsigned and at most 12 low bits are still needed.
        bits = (bits << 6) | static_cast<unsigned>(value);
        held += 6;
        if (held >= 8)
        {
            held -= 8;
            bytes += static_cast<char>((bits >> held) & 0xFF);
        }
    }
}

}  // namespace

// The id's first half finds the configured measurement, the second the record to write. On success
// the value keeps the text the caller gave.
bool VelmoranPatientConnector::setMeasurementValue(const std::string& patientId,
                                                   const std::string& password,
                                                   const std::string& studyId, const std::string&,
                                                   ValuePtr& value, Status& status)
{
    std::string itemId, recordId;
    splitItemId(value->id(), itemId, recordId);
    DataModel::Cfg::Database database(studyId);
    auto measurement = DataModel::Cfg::Measurement::create(&database);
    {
        // The block ends the connection's life before the exchange with the capture server begins.
        DataModel::Cfg::MongoConnection connection(settings().dbHost, settings().dbPort);
        if (!readItem(connection, *measurement, itemId, status))
            return false;
    }
    // Read in place, a photo's text as any other: what the capture server reports back is
    // not kept.
    const std::string& given = value->value();
    // "!" and "?" are placeholders and not Base64, so they go the text way even for a BLOB
    // measurement.
    const bool attachment =
        measurement->isDataType(DataModel::DataType::BLOB) && given != "!" && given != "?";
    const bool written =
        attachment ? applyMeasurementValueBase64(patientId, password, recordId, given,
                                                 value->mimeType(), status)
                   : writeMeasurementValue(patientId, password, recordId, given, nullptr, status);
    if (!written)
        return false;
    value->setId(joinItemId(itemId, recordId));
    return true;
}

// The value is input and output at once: it is read while the request is built and replaced by the
// reported one only in the success handler.
bool VelmoranPatientConnector::applyMeasurementValue(const std::string& patientId,
                                                     const std::string& password,
                                                     const std::string& measurementId,
                                                     std::string& value, Status& status)
{
    return writeMeasurementValue(patientId, password, measurementId, value, &value, status);
}

// Reads the record first, both for the old value the update must carry and for the data type that
// decides about conversion. A null "reported" means the caller doesn't want the server's answer;
// the answer must hold the value field all the same.
bool VelmoranPatientConnector::writeMeasurementValue(const std::string& patientId,
                                                     const std::string& password,
                                                     const std::string& measurementId,
                                                     const std::string& value,
                                                     std::string* reported, Status& status)
{
    status.setContext(context("applyMeasurementValue"));
    // The old value goes back exactly as the capture server stored it.
    std::string stored, dataType, inputFormat;
    if (!readMeasurement(patientId, password, measurementId, stored, dataType, inputFormat, false,
                         status))
        return false;
    const bool dateOrTime = isDateOrTime(dataType);
    // Another value goes out as it is, not copied first.
    const std::string exported = dateOrTime ? exportValue(value, dataType) : std::string();
    // Refers to one of two texts that both outlive the exchange. A date "2024-03-05" goes out as
    // "20240305", any type that isn't a date or time as given.
    const std::string& newValue = dateOrTime ? exported : value;
    // Catches a failed export, but also a plain text value that is just "-".
    if (newValue == "-")
        return fail(status, kUnsupportedValue);
    VelmoranRequest request = patientRequest("measurement", "u", patientId, password);
    request.addParameter("id", measurementId);
    // Asks for the value in the answer, where the success handler below looks for it.
    request.addField("value");
    request.addRecord("measurement", measurementId, "new")->addField("value", newValue);
    request.addRecord("measurement", measurementId, "old")->addField("value", stored);
    auto onSuccess = [&](VelmoranResponse& response)
    {
        auto written = response.field("value");
        if (!found(*written, status))
            return false;
        // The reported value can differ from the given one: exportValue sets the seconds to "00",
        // so a time of "09:30:45" is sent as "093000".
        if (reported)
            *reported = dateOrTime ? importValue(written->text(), dataType) : written->text();
        return true;
    };
    return exchange(request, status, onSuccess, "measurement : ");
}

// Checks the type and the whole Base64 text before anything is sent, then announces the decoded
// size and decodes only while the body is being filled.
bool VelmoranPatientConnector::applyMeasurementValueBase64(
    const std::string& patientId, const std::string& password, const std::string& measurementId,
    const std::string& base64Text, const std::string& mimeType, Status& status)
{
    status.setContext(context("applyMeasurementValueBase64"));
    // The type is written into the part's head, where a line end would close the Content-Type line
    // early and change the lines after it.
    if (mimeType.find_first_of("\r\n") != std::string::npos)
        return fail(status, "mime-type has unsupported value");
    // Patient images stay in memory: no copy lands in a shared temporary directory. They are
    // decoded into the bytes of the upload's one send, and into nothing else.
    std::size_t size = 0;
    if (!decodedSize(base64Text, size))
        return fail(status, kUnsupportedValue);

    // The target carries no "uid": the form is not a request document.
    const std::pair<std::string, std::string> query[] = {{"name", "attachment"},
                                                         {"mode", "u"},
                                                         {"pid", patientId},
                                                         {"pwd", password},
                                                         {"id", measurementId}};
    // The target equals the bare path only on the first round, so the first pair is joined with
    // "?" and the later ones with "&".
    std::string target = settings().tavoPath;
    for (const auto& [name, text] : query)
    {
        target += (target == settings().tavoPath ? "?" : "&") + name + "=" +
                  VelmoranRequest::encodeQueryComponent(text);
    }

    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, target,
                                   Poco::Net::HTTPMessage::HTTP_1_0);
    // The form makes the boundary and the head's Content-Type; its one part is written here
    // as the form writes a part.
    Poco::Net::HTMLForm form(Poco::Net::HTMLForm::ENCODING_MULTIPART);
    // Has to come before the boundary is read below, as the boundary is made in this call.
    form.prepareSubmit(request);
    const std::string partHead = "--" + form.boundary() +
                                 "\r\nContent-Disposition: form-data; name=\"filename\"; "
                                 "filename=\"data." +
                                 extensionOf_(mimeType) + "\"\r\nContent-Type: " + mimeType +
                                 "\r\n\r\n";
    // The leading line end belongs to the delimiter and not to the attachment's bytes; the "--"
    // after the boundary closes the form.
    const std::string partEnd = "\r\n--" + form.boundary() + "--\r\n";
    request.setContentType("multipart/form-data; boundary=\"" + form.boundary() + "\"");
    // Must equal exactly what the writer passed to communicateUpload appends. The middle term is
    // the decoded size, so "TWE=" counts as 2 and not 4; a change to the head or end must reach
    // both places.
    request.setContentLength64(static_cast<Poco::Int64>(partHead.size() + size + partEnd.size()));
    request.set("User-Agent", "-");
    auto onFailure = [&](VelmoranResponse& response)
    {
        readErrorMessage(response, status, "measurement : ");
        return false;
    };
    // The writer appends head, bytes and end in the order the length was summed. A successful
    // answer is accepted without reading its content, while a failed one has its message read into
    // status.
    return communicateUpload(
        request,
        [&](std::string& bytes)
        {
            bytes += partHead;
            appendDecoded(base64Text, bytes);
            bytes += partEnd;
        },
        status, [](VelmoranResponse&) { return true; }, onFailure);
}

// Takes the value in the app's form and gives back the expected date and time. It is assigned only
// on the two successful ways out, so a failure leaves the caller's text alone.
bool VelmoranPatientConnector::applyTimepointValue(const std::string& patientId,
                                                   const std::string& password,
                                                   const std::string& timepointId,
                                                   std::string& value, Status& status)
{
    status.setContext(context("applyTimepointValue"));
    VelmoranRequest read = patientRequest("timepoint", "r", patientId, password);
    read.addParameter("id", timepointId);
    read.addField("value,data-type,input-format,expected-date-time");
    std::string oldValue, dataType, inputFormat, expected;
    auto onRead = [&](VelmoranResponse& response)
    {
        // The names must match the field list requested above; the first one missing from the
        // answer fails the read.
        const std::pair<const char*, std::string*> outputs[] = {{"value", &oldValue},
                                                                {"data-type", &dataType},
                                                                {"input-format", &inputFormat},
                                                                {"expected-date-time", &expected}};
        for (const auto& [name, output] : outputs)
        {
            auto field = response.field(name);
            if (!found(*field, status))
                return false;
            *output = field->text();
        }
        return true;
    };
    if (!exchange(read, status, onRead, "timepoint : "))
        return false;
    // Unlike a measurement, each data type goes through exportValue here: a "yes-no" timepoint is
    // stored as "1" whatever was given, unless it is a placeholder.
    const std::string newValue = exportValue(value, dataType);
    if (newValue == "-")
    {
        // A "void" timepoint takes no value; any other value that has no stored form is an error.
        if (Poco::icompare(dataType, "void") != 0)
            return fail(status, kUnsupportedValue);
        // No update is sent for a "void" timepoint; the expected date and time from the first read
        // is the result.
        value = expected;
        return true;
    }
    VelmoranRequest update = patientRequest("timepoint", "u", patientId, password);
    update.addParameter("id", timepointId);
    update.addField("expected-date-time");
    update.addRecord("timepoint", timepointId, "new")->addField("value", newValue);
    // The old value goes back just as the read returned it, without conversion.
    update.addRecord("timepoint", timepointId, "old")->addField("value", oldValue);
    // The update asks for the expected date and time again, and this reader takes it from the new
    // answer.
    if (!exchange(update, status, expectedDateTimeReader(expected, status), "timepoint : "))
        return false;
    value = expected;
    return true;
}

// Scheduled and unscheduled events are written alike, because the timepoint is found from the
// value's id alone; the study and version aren't used.
bool VelmoranPatientConnector::setScheduledEventValue(const std::string& patientId,
                                                      const std::string& password,
                                                      const std::string&, const std::string&,
                                                      ValuePtr& value, Status& status)
{
    return setEventValue(patientId, password, value, status);
}

bool VelmoranPatientConnector::setUnscheduledEventValue(const std::string& patientId,
                                                        const std::string& password,
                                                        const std::string&, const std::string&,
                                                        ValuePtr& value, Status& status)
{
    return setEventValue(patientId, password, value, status);
}

// Works on a copy of the text, so the caller's value changes only after a successful write. It
// then holds the expected date and time and no longer what was entered.
bool VelmoranPatientConnector::setEventValue(const std::string& patientId,
                                             const std::string& password, ValuePtr& value,
                                             Status& status)
{
    std::string itemId, timepointId;
    splitItemId(value->id(), itemId, timepointId);
    std::string text = value->value();
    if (!applyTimepointValue(patientId, password, timepointId, text, status))
        return false;
    value->setValue(text);
    value->setId(joinItemId(itemId, timepointId));
    return true;
}

}  // namespace EdcConnector
