#include "server/db/connection_string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keyvane::db {
namespace {

using enums::DbType;

constexpr const char* kBadPort =
    "invalid mysql URL: bad port (escape '/', '?', '#' and '@' in the user and password as %2F, %3F, %23, "
    "%40)";

TEST(DriverConnectionString, MysqlUrlBecomesQuotedOptions) {
  struct Case {
    std::string_view url;
    std::string_view want;
  } cases[] = {
      {"mysql://keyvane:secret@127.0.0.1:53306/keyvane_test",
       "user='keyvane' password='secret' host='127.0.0.1' port='53306' dbname='keyvane_test' "
       "charset='utf8mb4' "
       "connect_timeout='10'"},
      // Percent-escapes are decoded; quotes and backslashes escaped for SOCI.
      {"mysql://u%40corp:p%27a%20s%5Cs@db.example/my%2Fdb",
       "user='u@corp' password='p\\'a s\\\\s' host='db.example' dbname='my/db' charset='utf8mb4' "
       "connect_timeout='10'"},
      // An '@' in the password; the last one ends the user info.
      {"mysql://u:p@ss@h/db",
       "user='u' password='p@ss' host='h' dbname='db' charset='utf8mb4' connect_timeout='10'"},
      {"mysql://u@[::1]:3307/db",
       "user='u' host='::1' port='3307' dbname='db' charset='utf8mb4' connect_timeout='10'"},
      {"mysql://h", "host='h' charset='utf8mb4' connect_timeout='10'"},
      // Parameters given replace the defaults.
      {"mysql://u@h/db?charset=latin1&sslca=%2Fetc%2Fca.pem&connect_timeout=3",
       "user='u' host='h' dbname='db' charset='latin1' sslca='/etc/ca.pem' connect_timeout='3'"},
      {"mysql://u@h/db?unix_socket=/run/mysqld/mysqld.sock",
       "user='u' host='h' dbname='db' unix_socket='/run/mysqld/mysqld.sock' charset='utf8mb4' "
       "connect_timeout='10'"},
      // SOCI's own form goes through as given.
      {"db=keyvane user=me password='a b' host=127.0.0.1",
       "db=keyvane user=me password='a b' host=127.0.0.1"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = DriverConnectionString(DbType::kMysql, c.url);
    ASSERT_TRUE(got) << c.url << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.url;
  }
}

TEST(DriverConnectionString, MalformedMysqlUrlIsRefused) {
  struct Case {
    std::string_view url;
    std::string_view error;
  } cases[] = {
      {"mysql://u@h:99999/db", kBadPort},
      {"mysql://u@h:x/db", kBadPort},
      // A password with an unescaped "/" is cut there; no part of it shows in the error.
      {"mysql://u:se/cret@h/db", kBadPort},
      {"mysql://u@h/db?parseTime=true", "invalid mysql URL: unsupported parameter \"parseTime\""},
      {"mysql://u%zz@h/db", "invalid mysql URL: bad percent-escape in the user name"},
      {"mysql://u:p%2@h/db", "invalid mysql URL: bad percent-escape in the password"},
      {"mysql://u@[::1/db", "invalid mysql URL: unclosed '[' in the host"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = DriverConnectionString(DbType::kMysql, c.url);
    ASSERT_FALSE(got) << c.url << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.error) << c.url;
    EXPECT_EQ(got.error().code(), base::ErrorCode::kInvalidArgument);
  }
}

// Both libpq forms end up as one libpq URL whose values survive SOCI's
// splitting at blanks.
TEST(DriverConnectionString, PostgresFormsBecomeOneUrl) {
  struct Case {
    std::string_view url;
    std::vector<std::string_view> parts;
  } cases[] = {
      {"postgres://postgres:pw@127.0.0.1:55432/keyvane_test",
       {"user=postgres", "password=pw", "dbname=keyvane_test", "host=127.0.0.1", "port=55432",
        "connect_timeout=10"}},
      {"postgresql://me%40x@db.example/app?sslmode=require&connect_timeout=3",
       {"user=me%40x", "dbname=app", "host=db.example", "sslmode=require", "connect_timeout=3"}},
      {"host=/run/postgresql dbname='my app' password='it\\'s'",
       {"host=%2Frun%2Fpostgresql", "dbname=my%20app", "password=it%27s", "connect_timeout=10"}},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = DriverConnectionString(DbType::kPostgres, c.url);
    ASSERT_TRUE(got) << c.url << ": " << got.error().message();
    EXPECT_TRUE(got->starts_with("postgresql://?")) << *got;
    EXPECT_EQ(got->find(' '), std::string::npos) << *got;
    for (std::string_view part : c.parts)
      EXPECT_NE(got->find(part), std::string::npos) << *got << " lacks " << part;
  }
  EXPECT_EQ(DriverConnectionString(DbType::kPostgres, "postgres://u@h/db")->find("connect_timeout=10&"),
            std::string::npos);
}

TEST(DriverConnectionString, MalformedPostgresStringIsRefused) {
  for (std::string_view url : {"host=h nonsense", "postgres://u@h/db?nosuch=1", "nosuchoption=1"}) {
    base::Result<std::string> got = DriverConnectionString(DbType::kPostgres, url);
    ASSERT_FALSE(got) << url << " gave " << *got;
    EXPECT_TRUE(got.error().message().starts_with("invalid postgres connection string: "))
        << got.error().message();
    EXPECT_EQ(got.error().message().find('\n'), std::string::npos);
  }
}

TEST(DriverConnectionString, SqliteFileName) {
  EXPECT_EQ(*DriverConnectionString(DbType::kSqlit, "keyvane.db"), "db=\"keyvane.db\"");
  EXPECT_EQ(*DriverConnectionString(DbType::kSqlit, "my db=1.db"), "db=\"my db=1.db\"");
  EXPECT_EQ(*DriverConnectionString(DbType::kSqlit, "odd\"name.db"), "odd\"name.db");
}

TEST(IsPrivateMemoryDatabase, Cases) {
  struct Case {
    std::string_view name;
    bool memory;
  } cases[] = {
      {"", true},
      {":memory:", true},
      {"file::memory:", true},
      {"file:x?mode=memory", true},
      {"file::memory:?cache=shared", false},
      {"keyvane.db", false},
      {"file:keyvane.db", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPrivateMemoryDatabase(c.name), c.memory) << c.name;
}

}  // namespace
}  // namespace keyvane::db
