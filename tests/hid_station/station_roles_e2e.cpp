// A pool shared on PostgreSQL under the roles of deploy/postgres-roles.sql: each command works
// under its role, and fails under a weaker one with the server's own words.
#include "station_fixture.h"

#include <csignal>

using namespace std::string_literals;

namespace {

class Roles : public Station {
  protected:
    Pool pool() const override { return Pool::NONE; }
    // The pool made by the holder, who owns the database, with its keys imported; then the roles
    // file run as a superuser, and the station line-1's own role, a member of the line's. (Roles
    // are the server's, made once for all the tests.) The station's runs are the holder's after.
    void make_pool() {
        ASSERT_EQ(make_role("hid_station_holder"), "");
        ASSERT_EQ(make_role("hid_station_old_dashboard"), "");
        ASSERT_EQ(sql("ALTER DATABASE " + pg_name + " OWNER TO hid_station_holder"), "");
        superuser = db;
        db = as("hid_station_holder");
        ASSERT_EQ(station({"init"}).status, 0);
        ASSERT_EQ(station({"import", device.dir + "/keys.txt"}).status, 0);
        Finished roles =
            run_program(Launch{"/usr/bin/psql",
                               {"-q", "-v", "ON_ERROR_STOP=1", "-d", superuser, "-f", ROLES_SQL},
                               {}});
        ASSERT_EQ(roles.status, 0) << roles.err;
        ASSERT_EQ(make_role("line-1"), "");
        ASSERT_EQ(sql("GRANT hid_station_line TO \"line-1\""), "");
    }
    // A login role of the server's, unless it is there (another test may make it at once).
    std::string make_role(const std::string &name) {
        return sql("DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '" + name +
                   "') THEN CREATE ROLE \"" + name +
                   "\" LOGIN; END IF; EXCEPTION WHEN duplicate_object OR unique_violation THEN"
                   " NULL; END $$");
    }
    std::string as(const std::string &role) {
        std::string url = superuser;
        url.replace(url.find("user=postgres"), 13, "user=" + role);
        return url;
    }
    std::string superuser;
};

// A command under a role, and how it ends: "provision" and "serve" are run as the line runs them.
struct RoleCase {
    const char *role;
    std::vector<std::string> args; // FILE: a file of new keys
    int status;
};

TEST_F(Roles, EachCommandWorksUnderItsRoleAndFailsUnderAWeakerOne) {
    if (!on_postgres())
        GTEST_SKIP() << "roles are PostgreSQL's";
    make_pool();
    if (HasFatalFailure())
        return;
    // The grants this README once gave the dashboard, which serve can't start with.
    ASSERT_EQ(sql("GRANT CONNECT ON DATABASE " + pg_name +
                  " TO hid_station_old_dashboard;"
                  "GRANT SELECT ON journal, key_counts TO hid_station_old_dashboard"),
              "");
    std::string more = device.dir + "/more.txt";
    write_file(more, "b40000011c2e9d5a7f3e6b8a91d04c27\n");
    secrets.push_back("b40000011c2e9d5a7f3e6b8a91d04c27");

    const RoleCase cases[] = {
        {"line-1", {"provision"}, 0},
        {"line-1", {"provision", "--buffer", "BUFFER", "--lease", "2"}, 0},
        {"line-1", {"sync", "--buffer", "BUFFER"}, 0},
        {"line-1", {"release", "--buffer", "BUFFER"}, 0},
        {"line-1", {"status"}, 0},
        {"line-1", {"export"}, 0},
        {"line-1", {"public-key"}, 0},
        {"line-1", {"init"}, 2},
        {"line-1", {"import", "--check", "FILE"}, 2},
        {"line-1", {"import", "FILE"}, 2},
        {"line-1", {"retire", "1"}, 2},
        {"line-1", {"stations"}, 0},
        {"line-1", {"revoke", "line-1"}, 2},
        {"hid_station_dashboard", {"serve"}, 0},
        {"hid_station_old_dashboard", {"serve"}, 2},
        {"hid_station_dashboard", {"provision"}, 2},
        {"hid_station_dashboard", {"status"}, 2},
        {"hid_station_dashboard", {"export"}, 2},
        {"hid_station_dashboard", {"import", "FILE"}, 2},
        {"hid_station_dashboard", {"retire", "1"}, 2},
        {"hid_station_holder", {"import", "--check", "FILE"}, 0},
        {"hid_station_holder", {"import", "FILE"}, 0},
        {"hid_station_holder", {"retire", "1"}, 0},
        {"hid_station_holder", {"init"}, 0},
    };
    int made = 0;
    for (const RoleCase &c : cases) {
        std::vector<std::string> args = c.args;
        for (std::string &arg : args)
            if (arg == "FILE")
                arg = more;
            else if (arg == "BUFFER")
                arg = device.dir + "/lease.db";
        std::string what = c.role + " "s + args[0];
        db = as(c.role);
        Finished result;
        if (args == std::vector<std::string>{"provision"}) {
            result = provision(make_chip("c0de" + std::to_string(++made)));
        } else if (args[0] == "provision") {
            Agent agent = start_agent(make_chip("c0de" + std::to_string(++made)), {"data"});
            result = station(args, {{agent.host_fd, agent_uevent()}});
            printed.push_back(stop_agent(agent).out);
        } else if (args[0] == "serve") {
            Running serve = start_station(device, {}, {"serve", "--listen", "127.0.0.1:0"});
            bool up = wait_for_output(serve, "dashboard on ", 20000);
            result = finish_program(serve, up ? SIGTERM : 0, 20000);
            printed.push_back(result.out);
            printed.push_back(result.err);
        } else {
            result = station(args);
        }
        EXPECT_EQ(result.status, c.status) << what << ": " << result.err;
        if (c.status == 2)
            EXPECT_NE(result.err.find("permission denied"), std::string::npos)
                << what << ": " << result.err;
        else
            EXPECT_EQ(result.err, "") << what;
    }
    db = superuser;
    EXPECT_EQ(status_text(), status_of(1, 0, 2, 0));
}

// What a station's role may do to the pool straight through SQL, as a database writer holding
// its login would: move a key forward only, write under its own name only, read its own grants
// only; and what it may not, refused with the server's words.
struct Statement {
    const char *sql;
    const char *told; // in psql's errors; "" for none
    const char *out;  // what it prints
};

TEST_F(Roles, AStationsRoleMovesKeysForwardOnlyUnderItsOwnName) {
    if (!on_postgres())
        GTEST_SKIP() << "roles are PostgreSQL's";
    make_pool();
    if (HasFatalFailure())
        return;
    ASSERT_NE(enroll("line-2", device.dir + "/line-2.key"), "");
    db = as("line-1");
    ASSERT_EQ(provision(make_chip(CHIP_A)).status, 0);
    const std::string stored =
        sql_value("SELECT number FROM keys WHERE chip_id = '" + std::string(CHIP_A) + "'");
    ASSERT_EQ(stored, "1");
    const Statement statements[] = {
        {"UPDATE keys SET state = 'free', chip_id = NULL, assigned_at = NULL, stored_at = NULL,"
         " station = NULL WHERE number = 1",
         "station line-1 may not move key 1 from stored to free", ""},
        {"UPDATE keys SET chip_id = 'feed' WHERE number = 1",
         "station line-1 may not move key 1 from stored to stored", ""},
        {"UPDATE keys SET state = 'retired' WHERE number = 2",
         "station line-1 may not move key 2 from free to retired", ""},
        {"UPDATE keys SET state = 'leased', station = 'line-2' WHERE number = 2",
         "station line-1 may not move key 2 from free to leased", ""},
        {"INSERT INTO journal (at, station, event) VALUES ('2099-01-01T00:00:00Z', 'line-2',"
         " 'plugged')",
         "new row violates row-level security policy", ""},
        {"UPDATE stations SET last_seen = '2099-01-01T00:00:00Z' WHERE name = 'line-2'", "",
         "UPDATE 0"},
        {"UPDATE key_counts SET total = 0", "permission denied for table key_counts", ""},
        {"SELECT count(*) FROM grants WHERE station <> 'line-1'", "", "0"},
        // What it does as a station: its own heartbeat, its own rows, a key leased to itself.
        {"UPDATE stations SET last_seen = '2099-01-01T00:00:00Z' WHERE name = 'line-1'", "",
         "UPDATE 1"},
        {"INSERT INTO journal (at, station, event) VALUES ('2099-01-01T00:00:00Z', 'line-1',"
         " 'plugged')",
         "", "INSERT 0 1"},
        {"UPDATE keys SET state = 'leased', station = 'line-1' WHERE number = 2", "", "UPDATE 1"},
    };
    for (const Statement &statement : statements) {
        Finished ran = run_program(
            Launch{"/usr/bin/psql", {"-X", "-At", "-d", as("line-1"), "-c", statement.sql}, {}});
        EXPECT_EQ(ran.status, *statement.told == '\0' ? 0 : 1) << statement.sql << ": " << ran.err;
        EXPECT_NE(ran.err.find(statement.told), std::string::npos)
            << statement.sql << ": " << ran.err;
        EXPECT_EQ(ran.out, *statement.told == '\0' ? statement.out + "\n"s : "") << statement.sql;
    }
    db = superuser;
    EXPECT_EQ(sql_value("SELECT state || ' ' || chip_id FROM keys WHERE number = 1"),
              "stored "s + CHIP_A);
    EXPECT_NE(sql_value("SELECT count(*) FROM grants WHERE station = 'line-2'"), "0");
    // Retired by the holder: key 2 while leased to line-1, whose binding of it, uploaded late,
    // stands; key 3 while free, which no station binds.
    EXPECT_EQ(sql("UPDATE keys SET state = 'retired' WHERE number IN (2, 3)"), "");
    for (const char *number : {"2", "3"}) {
        Finished ran = run_program(
            Launch{"/usr/bin/psql",
                   {"-X", "-At", "-d", as("line-1"), "-c",
                    "UPDATE keys SET state = 'assigned', chip_id = 'c0c0' || number, assigned_at ="
                    " '2099-01-01T00:00:00Z', station = 'line-1' WHERE number = "s +
                        number},
                   {}});
        if (number == "2"s)
            EXPECT_EQ(ran.out, "UPDATE 1\n") << ran.err;
        else
            EXPECT_NE(ran.err.find("station line-1 may not move key 3 from retired to assigned"),
                      std::string::npos)
                << ran.out << ran.err;
    }
}

} // namespace
