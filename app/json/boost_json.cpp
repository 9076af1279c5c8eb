// The one translation unit that compiles Boost.JSON's library code; every other target links zelk_json.
#include <boost/json/src.hpp>
