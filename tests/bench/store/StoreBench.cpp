// Measures the store and erase of a study database against the MongoDB stand-in: the commands
// sent and the time taken, for the item-by-item store that the data model had before ("before",
// tests/support/ItemByItemStore.h) and for Database::store and Database::erase ("after"), each
// on a study of 10, 100 and 1,000 items (tests/support/FixtureStudy.h), new, stored again with
// every item changed, and erased. Both run in one process against one stand-in, measurement by
// measurement in turn, so that a change in the machine's load touches both alike.
//
// usage: store_bench [--repeat N] [SIZE ...]
// The stand-in is a Python process on loopback: the times show what a command costs there, the
// command counts what a store costs against a remote server, where each command waits for the
// network.

#include <Poco/Logger.h>
#include <Poco/NumberParser.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "datamodel/Database.h"
#include "tests/support/FixtureStudy.h"
#include "tests/support/ItemByItemStore.h"
#include "tests/support/MongoStandIn.h"

namespace
{

using DataModel::Cfg::CollectionItem;
using DataModel::Cfg::Database;

struct Measurement
{
    std::size_t commands = 0;
    double milliseconds = 0;
};

// The steps measured on one study, in order.
struct Path
{
    std::function<bool(Mongo::PooledClient&, Database&)> store;
    std::function<bool(Mongo::PooledClient&, Database&)> erase;
};

const char* const kSteps[] = {"new study", "stored again", "erased"};

// Runs the three steps on a fresh study of size items; one measurement per step.
std::vector<Measurement> run(Testing::MongoStandIn& standIn, const Path& path, std::size_t size)
{
    standIn.reset();
    const auto database = Testing::buildStudyOfSize(size);
    std::vector<std::shared_ptr<CollectionItem>> items;
    database->allItems(items);
    Mongo::PooledClient client = standIn.client();
    std::vector<Measurement> measurements;
    const auto measure = [&](const std::function<bool()>& step)
    {
        standIn.takeCommandLog();
        const Poco::Timestamp start;
        if (!step())
            throw Poco::RuntimeException("a step of the store failed");
        Measurement m;
        m.milliseconds = static_cast<double>(start.elapsed()) / 1000.0;
        m.commands = standIn.takeCommandLog().size();
        measurements.push_back(m);
    };
    measure([&] { return path.store(client, *database); });
    for (const auto& item : items)
        item->setDescription(item->description() + " (changed)");
    measure([&] { return path.store(client, *database); });
    measure([&] { return path.erase(client, *database); });
    return measurements;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    int repeat = 3;
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (argument == "--repeat" && i + 1 < argc)
            repeat = std::max(1, Poco::NumberParser::parse(argv[++i]));
        else
            sizes.push_back(std::max<std::size_t>(5, Poco::NumberParser::parseUnsigned(argument)));
    }
    if (sizes.empty())
        sizes = {10, 100, 1000};
    Poco::Logger::get("DataModel.Cfg.Database").setLevel(Poco::Message::PRIO_WARNING);

    const std::vector<std::pair<const char*, Path>> paths = {
        {"before",
         {[](Mongo::PooledClient& client, Database& database)
          { return Testing::storeItemByItem(client, database, database.name()); },
          [](Mongo::PooledClient& client, Database& database)
          { return Testing::eraseItemByItem(client, database); }}},
        {"after",
         {[](Mongo::PooledClient& client, Database& database) { return database.store(client); },
          [](Mongo::PooledClient& client, Database& database) { return database.erase(client); }}},
    };
    Testing::MongoStandIn standIn;
    for (const auto& path : paths)  // a warm-up: connections made, code and stand-in paged in
        run(standIn, path.second, sizes.front());
    std::printf("store of a study database against the MongoDB stand-in, median of %d runs\n\n",
                repeat);
    std::printf("%-21s| %-19s | %-19s |\n", "", "before (per item)", "after (by collection)");
    std::printf("%6s  %-13s| %8s %10s | %8s %10s | %7s\n", "items", "step", "commands", "ms",
                "commands", "ms", "speedup");
    for (const std::size_t size : sizes)
    {
        // [path][step] over the runs; the runs alternate between the paths.
        std::vector<std::vector<std::vector<double>>> times(
            paths.size(), std::vector<std::vector<double>>(std::size(kSteps)));
        std::vector<std::vector<std::size_t>> commands(paths.size());
        for (int r = 0; r < repeat; ++r)
        {
            for (std::size_t p = 0; p < paths.size(); ++p)
            {
                const auto measurements = run(standIn, paths[p].second, size);
                commands[p].clear();
                for (std::size_t s = 0; s < measurements.size(); ++s)
                {
                    times[p][s].push_back(measurements[s].milliseconds);
                    commands[p].push_back(measurements[s].commands);
                }
            }
        }
        for (std::size_t s = 0; s < std::size(kSteps); ++s)
        {
            const double before = median(times[0][s]);
            const double after = median(times[1][s]);
            std::printf("%6zu  %-13s| %8zu %10.1f | %8zu %10.1f | %6.1fx\n", size, kSteps[s],
                        commands[0][s], before, commands[1][s], after, before / after);
        }
    }
    return 0;
}
