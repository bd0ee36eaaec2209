// The patient connector's writes: measurement values, attachments and event values.

#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/StringPartSource.h>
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

const std::string kUnsupportedValue = "Value has unsupported value";

bool isDateOrTime(const std::string& dataType)
{
    return Poco::icompare(dataType, "date-time") == 0 || Poco::icompare(dataType, "date") == 0 ||
           Poco::icompare(dataType, "time") == 0;
}

// Decodes Base64 of the standard alphabet ("+", "/", "=" filling the last group), skipping
// blanks, tabs and line ends; false for any other character, a group cut short or "=" before
// the end.
bool decodeBase64(const std::string& text, std::string& bytes)
{
    static const std::string kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string symbols;
    for (const char c : text)
    {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            symbols += c;
    }
    if (symbols.size() % 4 != 0)
        return false;
    bytes.clear();
    for (std::size_t group = 0; group < symbols.size(); group += 4)
    {
        const bool last = group + 4 == symbols.size();
        unsigned bits = 0;
        int padding = 0;
        for (std::size_t i = 0; i < 4; ++i)
        {
            const char c = symbols[group + i];
            // "=" only at the end of the last group, in its third and fourth place.
            if (c == '=' && last && i >= 2 && (i == 3 || symbols[group + 3] == '='))
            {
                ++padding;
                bits <<= 6;
                continue;
            }
            const auto value = kAlphabet.find(c);
            if (value == std::string::npos || padding > 0)
                return false;
            bits = (bits << 6) | static_cast<unsigned>(value);
        }
        const std::array<char, 3> decoded{static_cast<char>(bits >> 16),
                                          static_cast<char>((bits >> 8) & 0xFF),
                                          static_cast<char>(bits & 0xFF)};
        bytes.append(decoded.data(), 3 - static_cast<std::size_t>(padding));
    }
    return true;
}

}  // namespace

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
        DataModel::Cfg::MongoConnection connection(settings().dbHost, settings().dbPort);
        if (!readItem(connection, *measurement, itemId, status))
            return false;
    }
    std::string text = value->value();
    const bool attachment =
        measurement->isDataType(DataModel::DataType::BLOB) && text != "!" && text != "?";
    const bool written = attachment
                             ? applyMeasurementValueBase64(patientId, password, recordId, text,
                                                           value->mimeType(), status)
                             : applyMeasurementValue(patientId, password, recordId, text, status);
    if (!written)
        return false;
    value->setId(joinItemId(itemId, recordId));
    return true;
}

bool VelmoranPatientConnector::applyMeasurementValue(const std::string& patientId,
                                                     const std::string& password,
                                                     const std::string& measurementId,
                                                     std::string& value, Status& status)
{
    status.setContext(context("applyMeasurementValue"));
    // The old value goes back exactly as the capture server stored it.
    std::string stored, dataType, inputFormat;
    if (!readMeasurement(patientId, password, measurementId, stored, dataType, inputFormat, false,
                         status))
        return false;
    const bool dateOrTime = isDateOrTime(dataType);
    const std::string newValue = dateOrTime ? exportValue(value, dataType) : value;
    if (newValue == "-")
        return fail(status, kUnsupportedValue);
    VelmoranRequest request = patientRequest("measurement", "u", patientId, password);
    request.addParameter("id", measurementId);
    request.addField("value");
    request.addRecord("measurement", measurementId, "new")->addField("value", newValue);
    request.addRecord("measurement", measurementId, "old")->addField("value", stored);
    auto onSuccess = [&](VelmoranResponse& response)
    {
        auto written = response.field("value");
        if (!found(*written, status))
            return false;
        value = dateOrTime ? importValue(written->text(), dataType) : written->text();
        return true;
    };
    return exchange(request, status, onSuccess, "measurement : ");
}

bool VelmoranPatientConnector::applyMeasurementValueBase64(
    const std::string& patientId, const std::string& password, const std::string& measurementId,
    const std::string& base64Text, const std::string& mimeType, Status& status)
{
    status.setContext(context("applyMeasurementValueBase64"));
    if (mimeType.find_first_of("\r\n") != std::string::npos)
        return fail(status, "mime-type has unsupported value");
    // Patient images stay in memory: no copy lands in a shared temporary directory.
    std::string bytes;
    if (!decodeBase64(base64Text, bytes))
        return fail(status, kUnsupportedValue);

    // The target carries no "uid": the form is not a request document.
    const std::pair<std::string, std::string> query[] = {{"name", "attachment"},
                                                         {"mode", "u"},
                                                         {"pid", patientId},
                                                         {"pwd", password},
                                                         {"id", measurementId}};
    std::string target = settings().tavoPath;
    for (const auto& [name, text] : query)
    {
        target += (target == settings().tavoPath ? "?" : "&") + name + "=" +
                  VelmoranRequest::encodeQueryComponent(text);
    }

    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, target,
                                   Poco::Net::HTTPMessage::HTTP_1_0);
    Poco::Net::HTMLForm form(Poco::Net::HTMLForm::ENCODING_MULTIPART);
    form.addPart("filename", new Poco::Net::StringPartSource(bytes, mimeType,
                                                             "data." + extensionOf_(mimeType)));
    form.prepareSubmit(request);
    request.setContentType("multipart/form-data; boundary=\"" + form.boundary() + "\"");
    request.setContentLength(form.calculateContentLength());
    request.set("User-Agent", "-");
    auto onFailure = [&](VelmoranResponse& response)
    {
        readErrorMessage(response, status, "measurement : ");
        return false;
    };
    return communicateForm(
        request, form, status, [](VelmoranResponse&) { return true; }, onFailure);
}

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
    const std::string newValue = exportValue(value, dataType);
    if (newValue == "-")
    {
        // A "void" timepoint takes no value; any other value that has no stored form is an error.
        if (Poco::icompare(dataType, "void") != 0)
            return fail(status, kUnsupportedValue);
        value = expected;
        return true;
    }
    VelmoranRequest update = patientRequest("timepoint", "u", patientId, password);
    update.addParameter("id", timepointId);
    update.addField("expected-date-time");
    update.addRecord("timepoint", timepointId, "new")->addField("value", newValue);
    update.addRecord("timepoint", timepointId, "old")->addField("value", oldValue);
    if (!exchange(update, status, expectedDateTimeReader(expected, status), "timepoint : "))
        return false;
    value = expected;
    return true;
}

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
