// The location text of the core's first log line never shows a password.
#include <gtest/gtest.h>

#include "core/encrypted_index_core.h"

namespace velquin_test {
namespace {

using velquin::DBConfig;
using velquin_encrypted_index::LocationForLog;

struct LocationCase {
  velquin::Location location;
  std::optional<std::string> connection;
  std::string shown;
};

TEST(LocationForLogTest, MasksPasswordsInEveryForm) {
  const std::string hidden = "(connection string not shown)";
  // Shown as libpq reads the string: its keywords in libpq's order.
  const std::vector<LocationCase> cases = {
      {velquin::MEMORY, std::nullopt, "Memory"},
      {velquin::POSTGRES, std::string("host=db port=5432 user=u password=s3cret dbname=x"),
       "user=u password=**** dbname=x host=db port=5432"},
      {velquin::POSTGRES, std::string("password = 's3 cr\\'et' host=db"),
       "password=**** host=db"},
      {velquin::POSTGRES, std::string("host=db password="), "password=**** host=db"},
      {velquin::POSTGRES, std::string("host=db user=u"), "user=u host=db"},
      {velquin::POSTGRES, std::string("host=db sslkey=k.pem sslpassword=s3cret"),
       "host=db sslkey=k.pem sslpassword=****"},
      {velquin::POSTGRES, std::string("host=db options='-c search_path=a\\\\b'"),
       "host=db options='-c search_path=a\\\\b'"},
      {velquin::POSTGRES, std::string("postgresql://db/x?sslpassword=s3cret&sslmode=require"),
       "dbname=x host=db sslmode=require sslpassword=****"},
      {velquin::POSTGRES, std::string("postgresql://u:s3cret@db:5432/x"),
       "user=u password=**** dbname=x host=db port=5432"},
      {velquin::POSTGRES, std::string("postgres://u@db/x?sslmode=require&password=s3cret"),
       "user=u password=**** dbname=x host=db sslmode=require"},
      {velquin::POSTGRES, std::string("postgresql://u:p%40ss@db/x"),
       "user=u password=**** dbname=x host=db"},
      // libpq takes everything up to the '@' as user and password.
      {velquin::POSTGRES, std::string("postgresql://u:se?cr#et@host/db"),
       "user=u password=**** dbname=db host=host"},
      {velquin::POSTGRES, std::string("postgresql://u:s3cr%3Fet@host/db?sslmode=require"),
       "user=u password=**** dbname=db host=host sslmode=require"},
      // Strings libpq cannot read show nothing of themselves.
      {velquin::POSTGRES, std::string("postgresql://db/x?password=s3cret&b=1"), hidden},
      {velquin::POSTGRES, std::string("password='unterminated host=db"), hidden},
      {velquin::POSTGRES, std::string("just some s3cret text"), hidden},
      {velquin::POSTGRES, std::string(""), hidden},
      {velquin::POSTGRES, std::string("dbname='postgresql://u:s3cret@db/x'"), hidden},
      {velquin::POSTGRES, std::string("dbname='host=db password=s3cret'"), hidden},
      {velquin::REDIS, std::string("host:127.0.0.1,port:6379,db:0"),
       "host:127.0.0.1,port:6379,db:0"},
      {velquin::REDIS, std::string("host:h,password:s3cret,db:0"), "host:h,password:****,db:0"},
  };
  for (const auto& c : cases) {
    const std::string shown = LocationForLog(DBConfig(c.location, std::nullopt, c.connection));
    EXPECT_EQ(shown, c.shown) << c.connection.value_or("(none)");
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("cr#et"), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace velquin_test
