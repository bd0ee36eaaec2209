// Entry point of the service process.

#include "tavo_service.h"

POCO_SERVER_MAIN(tavo_service)
