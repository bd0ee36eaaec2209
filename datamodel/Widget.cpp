/*
 * Chooses an input widget for a measurement by its data type, ties measurements to widgets and
 * stores the result. createForMeasurement gets a widget and its display settings from
 * defaultWidgetFor, which registers the widget through one of the factories, and then links the
 * measurement with addMeasurement, where fits compares type families. A widget keeps two lists
 * matched by index: the measurement ids, and the type information each one is shown with, which
 * may be null. Both storage forms, the MongoDB document and the BSON writer and lookup, use the
 * same field names and keep empty positions, so that the match by index survives storing and
 * loading.
 */
#include "datamodel/Widget.h"

#include <Poco/Format.h>
#include <Poco/MongoDB/Array.h>
#include <Poco/MongoDB/Element.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <utility>

#include "datamodel/Database.h"
#include "datamodel/ItemHelpers.h"
#include "datamodel/Link.h"
#include "datamodel/Measurement.h"

namespace DataModel
{

namespace
{

// Serves both directions: toString finds the text of a code, fromString the code of a text. A type
// that is not listed here is stored as "UNKNOWN" and loses its identity on the next load, so a new
// widget type needs a row. The texts are stored data; changing one makes widgets already stored
// under it read as UNKNOWN.
const std::pair<int, const char*> widgetTypeTexts[] = {
    {WidgetType::DIAL_DATE, "DIAL_DATE"},
    {WidgetType::DIAL_TIME, "DIAL_TIME"},
    {WidgetType::DIAL_DATE_TIME, "DIAL_DATE_TIME"},
    {WidgetType::KEYPAD_NUMBER, "KEYPAD_NUMBER"},
    {WidgetType::SPINNER_NUMBER, "SPINNER_NUMBER"},
    {WidgetType::SLIDER_NUMBER, "SLIDER_NUMBER"},
    {WidgetType::HORIZONTAL_BUTTON_BOOL, "HORIZONTAL_BUTTON_BOOL"},
    {WidgetType::FIELD_TEXT, "FIELD_TEXT"},
    {WidgetType::FIELD_STRING, "FIELD_STRING"},
    {WidgetType::UNKNOWN_BLOB, "UNKNOWN_BLOB"},
    {WidgetType::CAMERA_IMAGE, "CAMERA_IMAGE"},
    {WidgetType::DIAL_ENUM, "DIAL_ENUM"},
    {WidgetType::CALCULATE_BMI, "CALCULATE_BMI"},
};

}  // namespace

std::string WidgetType::toString() const
{
    for (const auto& [code, text] : widgetTypeTexts)
    {
        if (code == code_)
        {
            return text;
        }
    }
    // This text has no row in the table, yet it reads back correctly because fromString begins
    // with UNKNOWN.
    return "UNKNOWN";
}

void WidgetType::fromString(const std::string& text)
{
    // Set before the search, so a text without a match gives UNKNOWN and not the type held before.
    // The comparison is exact: "DIAL_DATE" is found, "dial_date" is not.
    code_ = UNKNOWN;
    for (const auto& [code, name] : widgetTypeTexts)
    {
        if (text == name)
        {
            code_ = code;
        }
    }
}

namespace Cfg
{

namespace
{

// The data types that fit each widget family; every other family takes only the unknown type.
int familyOf(int dataType)
{
    // The results are compared with WidgetType::family() in fits, so they must be the same values
    // as used there. The three date and time types share one family, which means that a DATE
    // measurement is also accepted by a widget made for DATE_TIME.
    switch (dataType)
    {
        case DataType::DATE:
        case DataType::TIME:
        case DataType::DATE_TIME:
            return 0x10000;
        case DataType::NUMBER:
            return 0x20000;
        case DataType::BOOL:
            return 0x40000;
        case DataType::TEXT:
            return 0x80000;
        case DataType::BLOB:
            return 0x100000;
        case DataType::ENUM:
            return 0x200000;
        default:
            return -1;
    }
}

// A measurement's default widget and the type information the widget shows it with; a null
// widget for a measurement without one of the eight data types. The measurement's limits are
// parsed before its widget is made, so that a malformed one leaves nothing registered.
struct DefaultWidget
{
    std::shared_ptr<Widget> widget;
    // May be null beside a valid widget, as for a BLOB, so success is judged by the widget alone.
    std::shared_ptr<KeyVal> typeInformation;
};

std::string typeValue(Measurement& measurement, const std::string& key)
{
    return measurement.typeInformationText(key);
}

// The number of a limit as its text parses. A stored number is taken as it is where that gives
// the same (all a measurement made by the import holds), without formatting and parsing it.
double typeNumber(Measurement& measurement, const std::string& key)
{
    if (const std::optional<double> stored = measurement.typeInformationNumber(key))
        return *stored;
    // A point separates decimals and commas group thousands: "1,250.5" gives 1250.5. Text that is
    // not a number throws.
    return Poco::NumberParser::parseFloat(typeValue(measurement, key), '.', ',');
}

std::shared_ptr<KeyVal> formatInformation(Measurement& measurement)
{
    auto typeInformation = std::make_shared<KeyVal>();
    // The format is handed on as text and not parsed, unlike the limits in numberWidget. It is the
    // sole setting of the date and time dials.
    typeInformation->set("format", typeValue(measurement, "format"));
    return typeInformation;
}

DefaultWidget numberWidget(Measurement& measurement)
{
    const std::string unit = typeValue(measurement, "unit");
    const double minimum = typeNumber(measurement, "minimum");
    const double maximum = typeNumber(measurement, "maximum");
    const double step = typeNumber(measurement, "step");
    const double defaultValue = typeNumber(measurement, "default");
    // Precision is a whole number: "2" gives 2, while "2.5" throws, still before the widget is
    // registered.
    const int precision = Poco::NumberParser::parse(typeValue(measurement, "precision"), ',');
    const std::string format = typeValue(measurement, "format");
    auto typeInformation = std::make_shared<KeyVal>();
    // The limits are stored as doubles and the precision as an int, not as the texts they may have
    // come from.
    typeInformation->set("minimum", minimum);
    typeInformation->set("maximum", maximum);
    typeInformation->set("default", defaultValue);
    typeInformation->set("step", step);
    typeInformation->set("unit", unit);
    typeInformation->set("format", format);
    typeInformation->set("precision", precision);
    // The widget is made last because its factory registers it at once. A throw from any of the
    // parsing above therefore leaves the database as it was.
    return {Widget::createKeypadNumber(measurement.database(), measurement.name(),
                                       measurement.description()),
            typeInformation};
}

DefaultWidget textWidget(Measurement& measurement)
{
    // Case does not matter, so "True" counts as well. Any other text, the empty one included,
    // means a field of several lines.
    const bool singleLine = Poco::icompare(typeValue(measurement, "single-line"), "true") == 0;
    // Commas may group thousands here too: "1,000" gives 1000. Text that is no number throws
    // before either field is made.
    const auto maxLength = static_cast<int>(
        Poco::NumberParser::parseUnsigned(typeValue(measurement, "max-length"), ','));
    auto typeInformation = std::make_shared<KeyVal>();
    typeInformation->set("max-length", maxLength);
    typeInformation->set("single-line", singleLine);
    Database* database = measurement.database();
    // Just the chosen branch is evaluated, so one widget is registered and not both.
    return {singleLine
                ? Widget::createFieldString(database, measurement.name(), measurement.description())
                : Widget::createFieldText(database, measurement.name(), measurement.description()),
            typeInformation};
}

DefaultWidget defaultWidgetFor(Measurement& measurement)
{
    Database* database = measurement.database();
    const std::string name = measurement.name();
    const std::string description = measurement.description();
    // The choices made here must agree with familyOf: createForMeasurement passes the result
    // through addMeasurement, which logs and refuses a widget of another family, and the caller
    // would then get a widget without its measurement.
    switch (measurement.dataType().code())
    {
        case DataType::DATE:
            // The members of a braced list are evaluated from left to right, so the widget is
            // registered before its format is read.
            return {Widget::createDialDate(database, name, description),
                    formatInformation(measurement)};
        case DataType::TIME:
            return {Widget::createDialTime(database, name, description),
                    formatInformation(measurement)};
        case DataType::DATE_TIME:
            return {Widget::createDialDateTime(database, name, description),
                    formatInformation(measurement)};
        case DataType::NUMBER:
            return numberWidget(measurement);
        case DataType::BOOL:
        {
            auto typeInformation = std::make_shared<KeyVal>();
            // The explicit std::string keeps the value a text. A bare literal is a pointer, which
            // overload resolution converts to bool in preference to std::string.
            typeInformation->set("yes", std::string("yes"));
            typeInformation->set("no", std::string("no"));
            return {Widget::createHorizontalButtonBool(database, name, description),
                    typeInformation};
        }
        case DataType::TEXT:
            return textWidget(measurement);
        case DataType::BLOB:
            return {Widget::createCameraImage(database, name, description), nullptr};
        case DataType::ENUM:
            // The widget gets its own KeyVal object made from the measurement's, not a pointer to
            // the same one. Without type information the position stays null.
            return {Widget::createDialEnum(database, name, description),
                    measurement.typeInformation()
                        ? std::make_shared<KeyVal>(*measurement.typeInformation())
                        : nullptr};
        default:
            // Both members are null and nothing has been registered; createForMeasurement reports
            // this case.
            return {};
    }
}

}  // namespace

// Construction alone does not register the widget; the factories do that through registered.
Widget::Widget(Database* database, int widgetType, const std::string& name,
               const std::string& description)
    : SequenceItem(database, name, description, collectionName),
      logger_(classLogger<Widget>("DataModel.Cfg.Widget")),
      widgetType_(widgetType)
{
}

std::shared_ptr<Widget> Widget::registered(Database* database, int widgetType,
                                           const std::string& name, const std::string& description)
{
    // The database pointer is dereferenced right after construction, so it must not be null.
    auto widget = std::make_shared<Widget>(database, widgetType, name, description);
    database->addWidget(widget);
    return widget;
}

std::shared_ptr<Widget> Widget::create(Database* database)
{
    // Until a type is read into it, such a widget accepts only measurements of unknown type, see
    // fits.
    return registered(database, WidgetType::UNKNOWN, "", "");
}

std::shared_ptr<Widget> Widget::createDialDate(Database* database, const std::string& name,
                                               const std::string& description)
{
    return registered(database, WidgetType::DIAL_DATE, name, description);
}

std::shared_ptr<Widget> Widget::createDialTime(Database* database, const std::string& name,
                                               const std::string& description)
{
    return registered(database, WidgetType::DIAL_TIME, name, description);
}

std::shared_ptr<Widget> Widget::createDialDateTime(Database* database, const std::string& name,
                                                   const std::string& description)
{
    return registered(database, WidgetType::DIAL_DATE_TIME, name, description);
}

std::shared_ptr<Widget> Widget::createKeypadNumber(Database* database, const std::string& name,
                                                   const std::string& description)
{
    return registered(database, WidgetType::KEYPAD_NUMBER, name, description);
}

std::shared_ptr<Widget> Widget::createHorizontalButtonBool(Database* database,
                                                           const std::string& name,
                                                           const std::string& description)
{
    return registered(database, WidgetType::HORIZONTAL_BUTTON_BOOL, name, description);
}

std::shared_ptr<Widget> Widget::createFieldText(Database* database, const std::string& name,
                                                const std::string& description)
{
    return registered(database, WidgetType::FIELD_TEXT, name, description);
}

std::shared_ptr<Widget> Widget::createFieldString(Database* database, const std::string& name,
                                                  const std::string& description)
{
    return registered(database, WidgetType::FIELD_STRING, name, description);
}

std::shared_ptr<Widget> Widget::createCameraImage(Database* database, const std::string& name,
                                                  const std::string& description)
{
    return registered(database, WidgetType::CAMERA_IMAGE, name, description);
}

std::shared_ptr<Widget> Widget::createDialEnum(Database* database, const std::string& name,
                                               const std::string& description)
{
    return registered(database, WidgetType::DIAL_ENUM, name, description);
}

std::shared_ptr<Widget> Widget::createForMeasurement(
    const std::shared_ptr<Measurement>& measurement)
{
    // The measurement must not be null. An exception from a malformed limit passes through to the
    // caller, whereas an unsupported data type ends in a null result.
    DefaultWidget chosen = defaultWidgetFor(*measurement);
    if (!chosen.widget)
    {
        std::cout << "Error: Unkown data-type received, unable to create widget" << std::endl;
        std::cout << Poco::format("     %s/%s/%s", measurement->databaseName(),
                                  measurement->collection(), measurement->currentId())
                  << std::endl;
        return nullptr;
    }
    chosen.widget->addMeasurement(measurement, chosen.typeInformation);
    chosen.widget->setSequence(measurement->sequence());
    return chosen.widget;
}

// First finds out whether the widget's family belongs to any data type, then compares. For a
// widget of family 0x20000 the loop finds NUMBER, so a NUMBER measurement fits, while a BOOL one
// (0x40000) and an unknown one (-1) do not.
bool Widget::fits(const Measurement& measurement) const
{
    const int dataType = measurement.dataType().code();
    const int family = widgetType_.family();
    bool valueFamily = false;
    // Relies on DATE and ENUM being the lowest and highest codes of the types that familyOf knows.
    // A type added outside this range would not make its family count as a value family.
    for (int type = DataType::DATE; type <= DataType::ENUM; ++type)
    {
        valueFamily = valueFamily || familyOf(type) == family;
    }
    // The composite family and unset types take only measurements of unknown type.
    return valueFamily ? familyOf(dataType) == family : dataType == DataType::UNKNOWN;
}

void Widget::addMeasurement(const std::shared_ptr<Measurement>& measurement,
                            const std::shared_ptr<KeyVal>& typeInformation)
{
    if (!measurement)
    {
        logger_.error(Poco::format("[%s] refused to add a null measurement", name()));
        return;
    }
    if (!fits(*measurement))
    {
        logger_.error(Poco::format("[%s] event and widget type MUST be equal", name()));
        return;
    }
    // Both lists grow by one entry, even when the type information is null; otherwise later
    // entries would belong to the wrong measurement. A refused measurement has left both
    // untouched. Duplicates are not looked for.
    measurementIds_.push_back(measurement->id());
    typeInformation_.push_back(typeInformation);
}

void Widget::addMeasurementAt(unsigned index, const std::shared_ptr<Measurement>& measurement,
                              const std::shared_ptr<KeyVal>& typeInformation)
{
    if (!measurement)
    {
        logger_.error(Poco::format("[%s] refused to add a null measurement", name()));
        return;
    }
    if (index != 0 && !widgetType_.isComposite())
    {
        logger_.error(Poco::format(
            "[%s] none composite widgets don't allow adding measurements on index [%u]", name(),
            index));
    }
    // The lists are grown separately, since their lengths can differ after loading. Adding at
    // index 2 to an empty widget gives three positions, of which 0 and 1 hold an empty id and null
    // until they are filled.
    if (index >= measurementIds_.size())
    {
        measurementIds_.resize(index + 1);
    }
    if (index >= typeInformation_.size())
    {
        typeInformation_.resize(index + 1);
    }
    // An occupied position is overwritten, not shifted.
    measurementIds_[index] = measurement->id();
    typeInformation_[index] = typeInformation;
}

std::string Widget::measurementId(std::size_t index) const
{
    // An index past the end gives the same empty text as a position left open by addMeasurementAt.
    return index < measurementIds_.size() ? measurementIds_[index] : std::string();
}

int Widget::indexOfMeasurement(const std::string& id) const
{
    // With the same id listed twice, the first position is the answer.
    const auto it = std::find(measurementIds_.begin(), measurementIds_.end(), id);
    return it == measurementIds_.end() ? -1 : static_cast<int>(it - measurementIds_.begin());
}

std::shared_ptr<KeyVal> Widget::typeInformation(unsigned index) const
{
    // Null means either an index past the end or a position without type information; the caller
    // cannot tell which.
    return index < typeInformation_.size() ? typeInformation_[index] : nullptr;
}

bool Widget::copyTo(Widget& other) const
{
    other.widgetType_ = widgetType_;
    // This copies pointers, so both widgets share the KeyVal objects and a change to one shows in
    // the other. The app information and the condition below become objects of the copy's own.
    other.typeInformation_ = typeInformation_;
    other.appInformation_ = appInformation_ ? std::make_shared<Generic>(*appInformation_) : nullptr;
    other.condition_ = condition_ ? std::make_shared<Condition>(*condition_) : nullptr;
    other.measurementIds_ = measurementIds_;
    return SequenceItem::copyTo(other);
}

bool Widget::validate(const std::string& context, bool& ok, EdcConnector::Status& status)
{
    if (!SequenceItem::validate(context, ok, status))
    {
        return false;
    }
    for (const std::string& id : measurementIds_)
    {
        if (!database()->findMeasurementById(id))
        {
            // The loop goes on after a missing measurement, so one pass reports each of them,
            // unlike the child walk of StudyVersion.
            recordFailure(context, failedToLocate(Measurement::collectionName, id), ok, &status);
        }
    }
    if (appInformation_ && !appInformation_->validate(context, ok, status))
    {
        return false;
    }
    if (condition_)
    {
        // The condition reports its findings through the callback, which adds the context. They do
        // not change the return value.
        condition_->check(*this, [&](const std::string& message)
                          { recordFailure(context, message, ok, &status); });
    }
    // True says that the walk came to its end, not that nothing was found: failures along the way
    // went to recordFailure together with ok and status.
    return true;
}

void Widget::remapIds(const IdMap& oldToNew)
{
    SequenceItem::remapIds(oldToNew);
    if (condition_)
    {
        condition_->remapIds(oldToNew);
    }
    // The ids are replaced in place, so each keeps its index and with it its type information.
    for (std::string& id : measurementIds_)
    {
        remapId(id, oldToNew);
    }
}

void Widget::fromMongoDB(const Poco::MongoDB::Document& document)
{
    SequenceItem::fromMongoDB(document);
    // Without a text in "type" the widget keeps the type it has; a text that is not in the table
    // makes it UNKNOWN.
    if (document.isType<std::string>("type"))
    {
        widgetType_.fromString(document.get<std::string>("type"));
    }
    if (auto appInformation = readSubDocument<Generic>(document, "app-information"))
    {
        appInformation_ = appInformation;
    }
    // Assigned even when nothing was read, so a document without a condition removes the one held,
    // whereas app information is kept in that case.
    condition_ = readSubDocument<Condition>(document, "condition");
    measurementIds_ = readOptionalLinkArray(document, "_measurements");
    // Emptied first, so reading into a used widget replaces its type information and does not add
    // to it.
    typeInformation_.clear();
    if (document.isType<Poco::MongoDB::Array::Ptr>("type-information"))
    {
        const Poco::MongoDB::Document& array =
            *document.get<Poco::MongoDB::Array::Ptr>("type-information");
        for (const std::string& name : orderedElementNames(array))
        {
            // Any element but a sub-document (a null in particular) is an empty position.
            typeInformation_.push_back(readSubDocument<KeyVal>(array, name));
        }
    }
}

// Reads the same fields by the same rules as fromMongoDB, from a BSON lookup; a change to one
// reader belongs in the other too.
void Widget::fromBson(Mongo::BsonLookup& document)
{
    SequenceItem::readFields(document);
    const Mongo::BsonField type = document.find("type");
    if (type.is<std::string>())
    {
        widgetType_.fromString(type.string());
    }
    if (auto appInformation = readSubDocument<Generic>(document, "app-information"))
    {
        appInformation_ = appInformation;
    }
    condition_ = readSubDocument<Condition>(document, "condition");
    measurementIds_ = readOptionalLinkArray(document, "_measurements");
    typeInformation_.clear();
    const Mongo::BsonField typeInformation = document.find("type-information");
    if (typeInformation.is<Poco::MongoDB::Array::Ptr>())
    {
        Mongo::BsonLookup array(typeInformation.document());
        for (const std::string& name : orderedElementNames(array.view()))
        {
            // Any element but a sub-document (a null in particular) is an empty position.
            const Mongo::BsonField position = array.find(name);
            std::shared_ptr<KeyVal> entries;
            if (position.is<Poco::MongoDB::Document::Ptr>())
            {
                // An empty sub-document thus gives an empty KeyVal, which is different from the
                // null of an empty position.
                entries = std::make_shared<KeyVal>();
                entries->fromBson(position.document());
            }
            // Pushed even when null, to keep the following positions at their index.
            typeInformation_.push_back(entries);
        }
    }
}

void Widget::toMongoDB(Poco::MongoDB::Document& document)
{
    SequenceItem::toMongoDB(document);
    document.add("type", widgetType_.toString());
    writeSubDocument(document, "app-information", appInformation_);
    writeSubDocument(document, "condition", condition_);
    // Stored for information: neither reader in this class uses it, as the length of the array
    // decides. The cast fixes the stored type at 64 bits on every platform.
    document.add("number-of-measurements", static_cast<Poco::Int64>(measurementIds_.size()));
    if (measurementIds_.empty())
    {
        document.add("_measurements", Poco::MongoDB::NullValue());
    }
    else
    {
        Link::writeArray(document, "_measurements", Measurement::collectionName, measurementIds_);
    }
    // The readers take this null for no array and end with an empty list. Because of the early
    // return, a field added after this block would be missing from widgets without type
    // information.
    if (typeInformation_.empty())
    {
        document.add("type-information", Poco::MongoDB::NullValue());
        return;
    }
    Poco::MongoDB::Array::Ptr array = new Poco::MongoDB::Array;
    for (std::size_t i = 0; i < typeInformation_.size(); ++i)
    {
        const std::string name = Link::elementName(static_cast<unsigned>(i));
        if (typeInformation_[i])
        {
            // addNewDocument puts the new sub-document into the array and returns a reference to
            // it, so it is filled in place.
            typeInformation_[i]->toMongoDB(array->addNewDocument(name));
        }
        else
        {
            // The null holds the position. If it were dropped from a list of settings, null,
            // settings, the last entry would move from index 2 to 1 and describe another
            // measurement.
            array->add(name, Poco::MongoDB::NullValue());
        }
    }
    document.add("type-information", array);
}

// Writes the widget's own fields under the same names and in the same order as toMongoDB, so the
// two must be changed together.
void Widget::toBson(Mongo::BsonWriter& document)
{
    SequenceItem::writeFields(document);
    document.string("type", widgetType_.toString());
    writeSubDocument(document, "app-information", appInformation_);
    writeSubDocument(document, "condition", condition_);
    document.int64("number-of-measurements", static_cast<Poco::Int64>(measurementIds_.size()));
    if (measurementIds_.empty())
    {
        document.null("_measurements");
    }
    else
    {
        Link::writeArray(document, "_measurements", Measurement::collectionName, measurementIds_);
    }
    if (typeInformation_.empty())
    {
        document.null("type-information");
        return;
    }
    // Opened only after the early return above, so no path leaves the array open. Each
    // sub-document has its own end, and the last end closes the array.
    document.beginArray("type-information");
    for (std::size_t i = 0; i < typeInformation_.size(); ++i)
    {
        const std::string name = Link::elementName(static_cast<unsigned>(i));
        if (typeInformation_[i])
        {
            document.beginDocument(name);
            typeInformation_[i]->toBson(document);
            document.end();
        }
        else
        {
            document.null(name);
        }
    }
    document.end();
}

}  // namespace Cfg
}  // namespace DataModel
