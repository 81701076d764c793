// A pool shared on PostgreSQL under the roles of deploy/postgres-roles.sql: each command works
// under its role, and fails under a weaker one with the server's own words.
#include "station_fixture.h"

#include <csignal>

using namespace std::string_literals;

namespace {

class Roles : public Station {
    Pool pool() const override { return Pool::NONE; }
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
    // The holder owns the database and makes the pool; then the roles file, as a superuser.
    // (Roles are the server's, made once for all the tests.)
    ASSERT_EQ(
        sql("DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname ="
            " 'hid_station_holder') THEN CREATE ROLE hid_station_holder LOGIN; END IF;"
            " IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'hid_station_old_dashboard')"
            " THEN CREATE ROLE hid_station_old_dashboard LOGIN; END IF; END $$;"
            "ALTER DATABASE " +
            pg_name + " OWNER TO hid_station_holder"),
        "");
    std::string superuser = db;
    auto as = [&](const std::string &role) {
        std::string url = superuser;
        url.replace(url.find("user=postgres"), 13, "user=" + role);
        return url;
    };
    db = as("hid_station_holder");
    ASSERT_EQ(station({"init"}).status, 0);
    ASSERT_EQ(station({"import", device.dir + "/keys.txt"}).status, 0);
    Finished roles = run_program(Launch{
        "/usr/bin/psql", {"-q", "-v", "ON_ERROR_STOP=1", "-d", superuser, "-f", ROLES_SQL}, {}});
    ASSERT_EQ(roles.status, 0) << roles.err;
    // The grants this README once gave the dashboard, which serve can't start with.
    ASSERT_EQ(sql("GRANT CONNECT ON DATABASE " + pg_name +
                  " TO hid_station_old_dashboard;"
                  "GRANT SELECT ON journal, key_counts TO hid_station_old_dashboard"),
              "");
    std::string more = device.dir + "/more.txt";
    write_file(more, "b40000011c2e9d5a7f3e6b8a91d04c27\n");
    secrets.push_back("b40000011c2e9d5a7f3e6b8a91d04c27");

    const RoleCase cases[] = {
        {"hid_station_line", {"provision"}, 0},
        {"hid_station_line", {"provision", "--buffer", "BUFFER", "--lease", "2"}, 0},
        {"hid_station_line", {"sync", "--buffer", "BUFFER"}, 0},
        {"hid_station_line", {"release", "--buffer", "BUFFER"}, 0},
        {"hid_station_line", {"status"}, 0},
        {"hid_station_line", {"export"}, 0},
        {"hid_station_line", {"public-key"}, 0},
        {"hid_station_line", {"init"}, 2},
        {"hid_station_line", {"import", "--check", "FILE"}, 2},
        {"hid_station_line", {"import", "FILE"}, 2},
        {"hid_station_line", {"retire", "1"}, 2},
        {"hid_station_line", {"stations"}, 0},
        {"hid_station_line", {"revoke", "line-1"}, 2},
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

} // namespace
