// store_reader_child FILE: opens the store file of schema version 1 as another program of the
// store would, prints how many notes it holds and ends, closing its connection.

#include <iostream>

#include "platform/store/Store.hpp"
#include "tests/platform/store/SampleRecords.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: store_reader_child FILE\n";
    return 2;
  }
  try {
    std::cout << ltv::store::Store::open({argv[1], 1, nullptr})->objects<ltv::store::sample::Note>().size()
              << std::endl;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
