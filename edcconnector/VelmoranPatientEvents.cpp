// The patient connector's event, measurement and widget operations: not in this build yet.

#include "edcconnector/VelmoranPatientConnector.h"

namespace EdcConnector
{
namespace
{

bool notAvailable(Status& status)
{
    status.setError("not available");
    return false;
}

}  // namespace

bool VelmoranPatientConnector::getScheduledEvents(const std::string&, const std::string&,
                                                  const std::string&, const std::string&,
                                                  std::vector<ScheduledEventPtr>&, Status& status)
{
    return notAvailable(status);
}

bool VelmoranPatientConnector::getScheduledEvent(const std::string&, const std::string&,
                                                 const std::string&, const std::string&,
                                                 const std::string&, ScheduledEventPtr&,
                                                 Status& status)
{
    return notAvailable(status);
}

bool VelmoranPatientConnector::setScheduledEventValue(const std::string&, const std::string&,
                                                      const std::string&, const std::string&,
                                                      ValuePtr&, Status& status)
{
    return notAvailable(status);
}

bool VelmoranPatientConnector::getMeasurements(const std::string&, const std::string&,
                                               const std::string&, const std::string&,
                                               const std::vector<std::string>&,
                                               std::vector<ValuePtr>&, Status& status)
{
    return notAvailable(status);
}

bool VelmoranPatientConnector::getMeasurement(const std::string&, const std::string&,
                                              const std::string&, const std::string&,
                                              const std::string&, ValuePtr&, Status& status)
{
    return notAvailable(status);
}

bool VelmoranPatientConnector::setMeasurementValue(const std::string&, const std::string&,
                                                   const std::string&, const std::string&,
                                                   ValuePtr&, Status& status)
{
    return notAvailable(status);
}

bool VelmoranPatientConnector::getUnscheduledEventTemplates(const std::string&, const std::string&,
                                                            const std::string&, const std::string&,
                                                            std::vector<TemplatePtr>&,
                                                            Status& status)
{
    return notAvailable(status);
}

bool VelmoranPatientConnector::getUnscheduledEventTemplate(const std::string&, const std::string&,
                                                           const std::string&, const std::string&,
                                                           const std::string&, TemplatePtr&,
                                                           Status& status)
{
    return notAvailable(status);
}

bool VelmoranPatientConnector::createUnscheduledEvent(const std::string&, const std::string&,
                                                      const std::string&, const std::string&,
                                                      const std::string&, UnscheduledEventPtr&,
                                                      Status& status)
{
    return notAvailable(status);
}

bool VelmoranPatientConnector::getUnscheduledEvent(const std::string&, const std::string&,
                                                   const std::string&, const std::string&,
                                                   const std::string&, UnscheduledEventPtr&,
                                                   Status& status)
{
    return notAvailable(status);
}

bool VelmoranPatientConnector::setUnscheduledEventValue(const std::string&, const std::string&,
                                                        const std::string&, const std::string&,
                                                        ValuePtr&, Status& status)
{
    return notAvailable(status);
}

bool VelmoranPatientConnector::getWidgets(const std::string&, const std::string&,
                                          const std::string&, const std::string&,
                                          const std::string&, std::vector<WidgetPtr>&,
                                          Status& status)
{
    return notAvailable(status);
}

bool VelmoranPatientConnector::getWidget(const std::string&, const std::string&, const std::string&,
                                         const std::string&, const std::string&, WidgetPtr&,
                                         Status& status)
{
    return notAvailable(status);
}

}  // namespace EdcConnector
