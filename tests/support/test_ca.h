// A throwaway certificate authority and a server certificate for 127.0.0.1 / localhost, made with
// the openssl command-line tool in a temporary folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace tolvi::test {

class TestCa {
public:
    // `server_name` is the certificate's DNS name; 127.0.0.1 is always an IP name of it.
    explicit TestCa(const std::string& server_name = "localhost") {
        const auto d = dir_.path().string();
        const std::string openssl = std::string("'") + TOLVI_OPENSSL + "'";
        write(dir_.path() / "ext.cnf", "subjectAltName=DNS:" + server_name + ",IP:127.0.0.1\n");
        const std::string cmd =
            "cd '" + d + "' && " + openssl +
            " req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Tolvi Test CA' "
            ">/dev/null 2>&1 && " +
            openssl + " req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=" + server_name +
            "' "
            ">/dev/null 2>&1 && " +
            openssl +
            " x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
            "-extfile ext.cnf >/dev/null 2>&1";
        ok_ = std::system(cmd.c_str()) == 0;
    }
    bool ok() const { return ok_; }
    std::string ca() const { return (dir_.path() / "ca.pem").string(); }
    std::string cert() const { return (dir_.path() / "server.pem").string(); }
    std::string key() const { return (dir_.path() / "server.key").string(); }

private:
    TempDir dir_;
    bool ok_ = false;
};

}  // namespace tolvi::test
