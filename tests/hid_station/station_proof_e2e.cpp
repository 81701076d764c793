// The signed export checked by an auditor's own script (check_row.py: PyNaCl and hashlib, written
// from the signed form's description alone, nothing of the station's run): every row's signature
// and link holds, and a row changed in one field, or taken out, is caught.
#include "station_fixture.h"

using namespace std::string_literals;

namespace {

Finished audit(const std::string &path) {
    return run_program(Launch{"/usr/bin/python3", {CHECK_ROW, path}, {}});
}

// A change to one row of the export: in the row of this seq, from made to; from "": the row
// taken out.
struct Tampering {
    int seq;
    std::string from, to;
    std::string found; // what the auditor says
};

std::string tampered(const std::string &exported, const Tampering &tampering) {
    std::string text;
    bool done = false;
    for (std::string line : lines_of(exported)) {
        if (line.find("\"type\":\"row\"") != std::string::npos &&
            line.find("\"seq\":" + std::to_string(tampering.seq) + ",") != std::string::npos) {
            std::size_t at = line.find(tampering.from);
            if (tampering.from.empty() || at == std::string::npos) {
                done = tampering.from.empty();
                continue;
            }
            line.replace(at, tampering.from.size(), tampering.to);
            done = true;
        }
        text += line + "\n";
    }
    EXPECT_TRUE(done) << "row " << tampering.seq << ": " << tampering.from;
    return text;
}

} // namespace

TEST_F(Station, ASignedExportHoldsForAnAuditorsOwnCheckAndAChangedRowDoesNot) {
    // The pool's station enrolled at init (row 1), then a fresh chip's key bound (row 2) and
    // stored (row 3).
    SimDevice &a = make_chip(CHIP_A);
    provision_first_key(a);
    Finished exported = station({"export", "--signed"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    std::string path = device.dir + "/record.jsonl";
    write_file(path, exported.out);
    Finished held = audit(path);
    EXPECT_EQ(held.status, 0) << held.err;
    EXPECT_EQ(held.out, "3 rows of 1 stations: every signature and link holds\n") << exported.out;

    // An edited row's signature fails, and so does the link of the row after it to it.
    auto link = [](int seq) {
        return "station line-1, row " + std::to_string(seq) +
               ": prev is not the SHA-256 of the row before\n";
    };
    auto edited = [&](int seq) {
        return "station line-1, row " + std::to_string(seq) + ": the signature does not hold\n" +
               (seq < 3 ? link(seq + 1) : "");
    };
    for (const Tampering &tampering : {
             Tampering{1, "enrolled line-1", "enrolled line-2", edited(1)},
             // No value and an empty one are told apart.
             Tampering{1, "\"slot\":null", "\"slot\":\"\"", edited(1)},
             Tampering{2, "\"key_number\":1", "\"key_number\":2", edited(2)},
             Tampering{2, "\"chip_id\":\"1", "\"chip_id\":\"0", edited(2)},
             Tampering{3, "\"event\":\"stored\"", "\"event\":\"failed\"", edited(3)},
             Tampering{3, "\"at\":\"", "\"at\":\"1", edited(3)},
             Tampering{3, "\"prev\":\"", "\"prev\":\"0", edited(3) + link(3)},
             // Its signature still holds; its link to the row before does not.
             Tampering{2, "", "", "station line-1, row 3: row 2 missing before it\n" + link(3)},
         }) {
        write_file(path, tampered(exported.out, tampering));
        Finished caught = audit(path);
        EXPECT_EQ(caught.status, 1) << tampering.to << caught.err;
        EXPECT_EQ(caught.out, tampering.found) << tampering.from << " -> " << tampering.to;
    }
}

TEST_F(Station, ASignedExportHasEveryRowOfEveryStationWhateverTheirNumber) {
    // Two stations' rows, more than the export reads at once, so that one read goes from one
    // station's rows to the next. The export checks nothing: made-up signatures do.
    const std::string rows = on_postgres()
                                 ? "SELECT i FROM generate_series(1, 40000) AS i"
                                 : "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM"
                                   " n WHERE i < 40000) SELECT i FROM n";
    const std::string zeros = on_postgres() ? "lpad('', 64, '0'), lpad('', 128, '0')"
                                            : "printf('%064d', 0), printf('%0128d', 0)";
    ASSERT_EQ(sql("INSERT INTO journal (at, station, event, seq, prev_hash, signature)"
                  " SELECT 't', CASE WHEN i % 2 = 1 THEN 'line-a' ELSE 'line-b' END, 'plugged',"
                  " (i + 1) / 2, " +
                  zeros + " FROM (" + rows + ") AS numbers"),
              "");
    Finished exported = station({"export", "--signed"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    int a = 0, b = 0, line_1 = 0;
    for (const std::string &line : lines_of(exported.out)) {
        a += line.find("\"station\":\"line-a\",\"seq\":" + std::to_string(a + 1) + ",") !=
             std::string::npos;
        b += line.find("\"station\":\"line-b\",\"seq\":" + std::to_string(b + 1) + ",") !=
             std::string::npos;
        line_1 += line.find("\"type\":\"row\",\"station\":\"line-1\"") != std::string::npos;
    }
    EXPECT_EQ(a, 20000);
    EXPECT_EQ(b, 20000);
    EXPECT_EQ(line_1, 1); // its enrolment
}

TEST_F(Station, PoolKeyIsTheKeyOfTheStationInitEnrolledWhateverStationsComeAfter) {
    // The pool's seed is also the first station's identity: its key signs every enrolment.
    std::string pool_key = station_key(secret_key);
    ASSERT_EQ(pool_key.size(), 64u);
    Finished shown = station({"pool-key"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, pool_key + "\n");
    // Another station enrolled, even one enrolled before in the stations' order, is not it.
    ASSERT_NE(enroll("line-2", device.dir + "/line-2.key"), "");
    ASSERT_EQ(sql("UPDATE stations SET enrolled_at = '2000-01-01T00:00:00Z' WHERE name = "
                  "'line-2'"),
              "");
    EXPECT_EQ(station({"pool-key"}).out, pool_key + "\n");
}
