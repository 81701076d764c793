// The station's end-to-end tests' fixture: a station with its database (an SQLite file, or a
// fresh database of the throwaway PostgreSQL server named by STATION_TEST_PG, its socket
// folder) holding a pool of three keys, chips with their agents on the simulated device, and the
// check that no key's bytes show in anything printed.
#pragma once

#include "device.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <list>
#include <string>
#include <unistd.h>
#include <vector>

namespace station_test {

using namespace std::string_literals;

inline constexpr std::uint32_t BLOCK = 0x1000;
inline const std::string LISTING = "mtd0: 00004000 00001000 \"KEY_CUST\"\n";
inline const char *const CHIP_A = "1d2c3b4a59687706";
inline const char *const CHIP_B = "a1b2c3d4e5f60718";
// The pool: keys whose hexadecimal text and bytes must never show anywhere.
inline const std::vector<std::string> KEYS = {"c0ffee0001aa", "C0FFEE0002BB", "c0ffee0003cc"};

inline std::string bytes_of(const std::string &hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

inline std::string record_of(const std::string &hex) {
    std::string key = bytes_of(hex);
    return std::string{static_cast<char>(key.size()), '\0'} + key;
}

inline void write_text(const std::string &path, const std::string &text) {
    FILE *file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(text.c_str(), file);
    std::fclose(file);
}

// A database of its own for each test: an SQLite file, or a fresh PostgreSQL database.
inline std::string fresh_database(const SimDevice &device) {
    const char *socket_dir = std::getenv("STATION_TEST_PG");
    if (socket_dir == nullptr)
        return device.dir + "/station.db";
    std::string server = "postgresql:///postgres?host="s + socket_dir + "&user=postgres";
    std::string name =
        "station_" + std::to_string(getpid()) + "_" + device.dir.substr(device.dir.rfind('.') + 1);
    for (char &c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    PGconn *conn = PQconnectdb(server.c_str());
    PGresult *result = PQexec(conn, ("CREATE DATABASE " + name).c_str());
    EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(conn);
    PQclear(result);
    PQfinish(conn);
    return "postgresql:///" + name + "?host=" + socket_dir + "&user=postgres";
}

class Station : public testing::Test {
  protected:
    void SetUp() override {
        device = make_device();
        db = fresh_database(device);
        ASSERT_EQ(station({"init"}).status, 0);
        std::string keys;
        for (const std::string &key : KEYS)
            keys += key + "\n";
        write_text(device.dir + "/keys.txt", keys);
        ASSERT_EQ(station({"import", device.dir + "/keys.txt"}).status, 0);
    }
    void TearDown() override {
        for (SimDevice &chip : chips)
            remove_device(chip);
        remove_device(device);
        // Whatever a test did, no key's bytes showed anywhere.
        for (const std::string &seen : printed)
            for (const std::string &key : KEYS) {
                std::string lower = key;
                for (char &c : lower)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                EXPECT_EQ(seen.find(lower), std::string::npos) << seen;
                EXPECT_EQ(seen.find(key), std::string::npos) << seen;
                EXPECT_EQ(seen.find(bytes_of(key)), std::string::npos) << seen;
            }
    }

    // Runs hid_station with args (and --db, --station) on a station with these devices.
    Finished station(std::vector<std::string> args, const std::vector<StationHidraw> &hidraws = {},
                     const std::string &name = "line-1") {
        args.insert(args.begin(), {"--db", db, "--station", name});
        Running run = start_on_station("hid_station", device, hidraws, args);
        Finished result = finish_program(run, 0, 30000);
        printed.push_back(result.out);
        printed.push_back(result.err);
        return result;
    }

    // A device with its agent's key partition, whose chip has this id.
    SimDevice &make_chip(const std::string &uuid) {
        chips.push_back(make_device());
        SimDevice &chip = chips.back();
        chip.uuid = uuid;
        chip.listing = LISTING;
        add_flash(chip, 0, 4 * BLOCK, BLOCK, 0x5a);
        return chip;
    }

    // Provisions the chip with its agent serving; the agent's console joins what was printed.
    Finished provision(SimDevice &chip, const std::string &name = "line-1") {
        Agent agent = start_agent(chip, {"data"});
        Finished result = station({"provision"}, {{agent.host_fd, agent_uevent()}}, name);
        printed.push_back(stop_agent(agent).out);
        return result;
    }

    std::string key_on(const SimDevice &chip, const std::string &hex) {
        return flash_image(chip, 0).substr(0, record_of(hex).size());
    }

    std::string status_text() { return station({"status"}).out; }

    std::vector<std::string> record_lines() {
        Finished result = station({"export"});
        EXPECT_EQ(result.status, 0) << result.err;
        std::vector<std::string> lines;
        std::size_t start = result.out.find('\n') + 1;
        for (std::size_t end; (end = result.out.find('\n', start)) != std::string::npos;
             start = end + 1)
            lines.push_back(result.out.substr(start, end - start));
        return lines;
    }

    SimDevice device; // the station's own folder
    std::string db;
    std::list<SimDevice> chips;
    std::vector<std::string> printed;
};

inline std::string status_of(int free, int assigned, int stored, int failures) {
    return "keys free: " + std::to_string(free) + "\nkeys assigned: " + std::to_string(assigned) +
           "\nkeys stored: " + std::to_string(stored) +
           "\ndevices provisioned: " + std::to_string(stored) +
           "\nfailures: " + std::to_string(failures) + "\n";
}

// "chip,number,state" of a record line, without its times and station.
inline std::string binding(const std::string &line) {
    std::size_t third = line.find(',', line.find(',') + 1);
    std::size_t fourth = line.find(',', third + 1);
    return line.substr(0, fourth);
}

} // namespace station_test
