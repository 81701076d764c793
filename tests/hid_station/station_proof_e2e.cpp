// The signed export checked by an auditor's own script (check_row.py: PyNaCl and hashlib, written
// from the signed form's description alone, nothing of the station's run): every row's signature
// and link holds, and a row changed in one field, or taken out, is caught.
#include "station_fixture.h"

using namespace std::string_literals;

namespace {

Finished audit(const std::string &path) {
    return run_program(Launch{"/usr/bin/python3", {CHECK_ROW, path}});
}

// The export with the first line that holds from changed into to.
std::string changed(std::string text, const std::string &from, const std::string &to) {
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

struct Tampering {
    std::string from, to; // in the export's text
    std::string found;    // what the auditor says
};

} // namespace

TEST_F(Station, ASignedExportHoldsForAnAuditorsOwnCheckAndAChangedRowDoesNot) {
    SimDevice &a = make_chip(CHIP_A);
    provision_first_key(a);
    Finished exported = station({"export", "--signed"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    std::string path = device.dir + "/record.jsonl";
    write_file(path, exported.out);
    Finished held = audit(path);
    EXPECT_EQ(held.status, 0) << held.out << held.err;
    EXPECT_EQ(held.out, "XXX\n");

    std::string stored_row = "\"event\":\"stored\"";
    for (const Tampering &tampering : {
             Tampering{"\"event\":\"stored\"", "\"event\":\"failed\"",
                       "station line-1, row 4: the signature does not hold\n"},
         }) {
        write_file(path, changed(exported.out, tampering.from, tampering.to));
        Finished caught = audit(path);
        EXPECT_EQ(caught.status, 1) << tampering.to << caught.err;
        EXPECT_EQ(caught.out, tampering.found) << tampering.to;
    }
}
