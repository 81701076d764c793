// The station's settings: the configuration file (--config FILE), then the HID_STATION_*
// variables of the environment, then the options, each overriding the one before; the file read
// strictly; and the holder's commands signing as the station init enrolled, whatever the host's
// name.
#include "station_fixture.h"

using namespace std::string_literals;

namespace {

class Settings : public Station {
  protected:
    // hid_station with only these arguments and these variables (NAME=VALUE) set.
    Finished bare(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
        Finished result = run_program(Launch{bin_dir() + "/hid_station", args, env});
        printed.push_back(result.out);
        printed.push_back(result.err);
        return result;
    }

    std::string config_file(const std::string &text) {
        std::string path = device.dir + "/station.conf";
        write_file(path, text);
        return path;
    }

    // config's line of one setting: "VALUE\t# FROM".
    static std::string line_of(const std::string &out, const std::string &name) {
        std::size_t at = out.find("\n" + name + "=");
        if (at == std::string::npos)
            return "";
        at += name.size() + 2;
        return out.substr(at, out.find('\n', at) - at);
    }
};

struct SourceCase {
    const char *what;
    std::string file;             // CONF: the file's name in what config says
    std::vector<std::string> env; // NAME=VALUE
    std::vector<std::string> options;
    const char *name;
    std::string line; // config's: VALUE\t# FROM
};

TEST_F(Settings, EachPlaceOverridesTheOneBefore) {
    const SourceCase cases[] = {
        {"the file", "HID_STATION_DB=a.db\n", {}, {}, "HID_STATION_DB", "a.db\t# CONF:1"},
        {"the environment over the file",
         "# the pool\n\nHID_STATION_DB = a.db\n",
         {"HID_STATION_DB=b.db"},
         {},
         "HID_STATION_DB",
         "b.db\t# the environment"},
        {"the command line over both",
         "HID_STATION_DB=a.db\n",
         {"HID_STATION_DB=b.db"},
         {"--db", "c.db"},
         "HID_STATION_DB",
         "c.db\t# the command line (--db)"},
        {"an empty value is unset",
         "HID_STATION_LISTEN=\n",
         {},
         {},
         "HID_STATION_LISTEN",
         "127.0.0.1:8080\t# default"},
        {"a password is never shown",
         "HID_STATION_DB=postgresql://line:s3cret@db.line/pool?password=s3cret\n",
         {},
         {},
         "HID_STATION_DB",
         "postgresql://line:***@db.line/pool?password=***\t# CONF:1"},
        {"nor a PIN",
         "",
         {"HID_STATION_TOKEN=pkcs11:token=t?pin-value=4321&module-path=/m.so"},
         {},
         "HID_STATION_TOKEN",
         "pkcs11:token=t?pin-value=***&module-path=/m.so\t# the environment"},
    };
    for (const SourceCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string conf = config_file(c.file);
        std::vector<std::string> args = {"--config", conf};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("config");
        Finished shown = bare(args, c.env);
        ASSERT_EQ(shown.status, 0) << shown.err;
        EXPECT_EQ(shown.err, "");
        std::string line = c.line;
        if (line.find("CONF") != std::string::npos)
            line.replace(line.find("CONF"), 4, conf);
        EXPECT_EQ(line_of(shown.out, c.name), line) << shown.out;
        EXPECT_EQ(shown.out.find("s3cret"), std::string::npos);
        EXPECT_EQ(shown.out.find("4321"), std::string::npos);
    }
}

// The settings are what the commands use: a serve's address, a pool, a station's lease.
TEST_F(Settings, CommandsRunOnTheSettings) {
    std::string conf =
        config_file("HID_STATION_DB=" + db + "\nHID_STATION_SECRET_KEY=" + secret_key +
                    "\nHID_STATION_BUFFER=" + device.dir +
                    "/lease.db\nHID_STATION_LEASE=2\nHID_STATION_LISTEN=nowhere\n");
    // status takes the pool and nothing of the lease or the dashboard.
    Finished status = bare({"--config", conf, "status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out.rfind(status_of(3, 0, 0, 0), 0), 0u) << status.out;
    // serve takes the address: the file's, refused; the command line's wins.
    Finished serve = bare({"--config", conf, "serve"});
    EXPECT_EQ(serve.status, 2);
    EXPECT_NE(serve.err.find("--listen wants ADDRESS:PORT"), std::string::npos) << serve.err;
    // provision leases two keys into the file's buffer, as line-1.
    SimDevice &chip = make_chip(CHIP_A);
    Agent agent = start_agent(chip, {"data"});
    Running run = start_on_station("hid_station", device, {{agent.host_fd, agent_uevent()}},
                                   {"--config", conf, "--station", "line-1", "provision"});
    Finished provisioned = finish_program(run, 0, 30000);
    printed.push_back(stop_agent(agent).out);
    printed.push_back(provisioned.out + provisioned.err);
    EXPECT_EQ(provisioned.status, 0) << provisioned.err;
    EXPECT_EQ(sql_value("SELECT count(*) FROM keys WHERE state = 'leased'"), "1");
}

struct RefusedCase {
    const char *what;
    std::string file;
    std::string err; // after "hid_station: CONF:"
};

TEST_F(Settings, TheFileIsReadStrictly) {
    const RefusedCase cases[] = {
        {"an unknown name", "HID_STATION_DB=a.db\nHID_STATION_DATABASE=b.db\n",
         "2: unknown setting HID_STATION_DATABASE\n"},
        {"a variable for the shell", "PGPASSFILE=/x\n", "1: unknown setting PGPASSFILE\n"},
        {"a line without =", "\n# fine\nHID_STATION_DB a.db\n", "3: not NAME=VALUE\n"},
        {"a name set twice", "HID_STATION_DB=a.db\nHID_STATION_DB=b.db\n",
         "2: HID_STATION_DB set again (first at CONF:1)\n"},
        {"a yes or no", "HID_STATION_RUN_JSON=true\n", "1: HID_STATION_RUN_JSON wants yes or no\n"},
    };
    for (const RefusedCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string conf = config_file(c.file);
        std::string err = "hid_station: " + conf + ":" + c.err;
        if (err.find("CONF") != std::string::npos)
            err.replace(err.find("CONF"), 4, conf);
        for (const char *command : {"config", "status"}) {
            Finished refused = bare({"--config", conf, command});
            EXPECT_EQ(refused.status, 2) << command;
            EXPECT_EQ(refused.err, err) << command;
            EXPECT_EQ(refused.out, "") << command;
        }
    }
    Finished missing = bare({"--config", device.dir + "/none.conf", "status"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err,
              "hid_station: can't read " + device.dir + "/none.conf: No such file or directory\n");
}

// The holder's commands need no --station: they sign as the station init enrolled with the
// pool's secret key (line-1), whatever the host is called; another name is told which to use.
TEST_F(Settings, TheHoldersCommandsSignAsTheStationInitEnrolled) {
    std::string conf =
        config_file("HID_STATION_DB=" + db + "\nHID_STATION_SECRET_KEY=" + secret_key + "\n");
    std::string line_2 = station_key(device.dir + "/line-2.key");
    ASSERT_NE(line_2, "");
    for (const std::vector<std::string> &command :
         {std::vector<std::string>{"enroll", "line-2", line_2},
          std::vector<std::string>{"revoke", "line-2"}, std::vector<std::string>{"retire", "1"}}) {
        std::vector<std::string> args = {"--config", conf};
        args.insert(args.end(), command.begin(), command.end());
        Finished done = bare(args);
        EXPECT_EQ(done.status, 0) << command[0] << ": " << done.err;
    }
    const char *signed_by = " FROM journal WHERE event IN ('enrolled', 'revoked', 'retired')";
    // (init's own enrolment of line-1 too)
    EXPECT_EQ(sql_value("SELECT count(*)"s + signed_by), "4");
    EXPECT_EQ(sql_value("SELECT count(DISTINCT station)"s + signed_by), "1");
    EXPECT_EQ(sql_value("SELECT min(station)"s + signed_by), "line-1");
    Finished wrong = bare({"--config", conf, "--station", "line-9", "revoke", "line-1"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.err, "hid_station: " + secret_key +
                             " is the secret key of station line-1, not of line-9: use --station "
                             "line-1 (or HID_STATION_STATION=line-1)\n");
}

} // namespace
