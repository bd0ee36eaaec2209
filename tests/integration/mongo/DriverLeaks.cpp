// LeakSanitizer settings of the MongoDB client's integration tests.
//
// libmongoc 1.23 (Debian's) now and then loses one copy of a server reply when a cursor's find
// meets a member that is no longer primary (the reply is copied inside
// mongoc_cluster_run_command_monitored on the cursor's refresh and never destroyed). The
// replica-set cases meet exactly that, so the leak check would fail them at random for a fault
// that is the driver's. Only allocations made on that path of the driver are suppressed; every
// other leak, of this project's code or of the driver, is still reported. Stacks are taken with
// the slow unwinder, as libbson and libmongoc are built without frame pointers and the fast one
// stops in bson_malloc, where no suppression could tell the driver's path from others.

extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:_mongoc_cursor_response_refresh\n";
}
