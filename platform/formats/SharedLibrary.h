#pragma once
// The format libraries are opened when the first file of their format is read
// or written, not when bmpfx-cli starts: linked, libtiff and what it loads
// itself made every start some 3.5 ms slower, BMP jobs and every process of a
// batch included (the README has the figures). Each library has a table of
// the functions its codec calls (TiffLibrary.h and its siblings), typed from
// the library's own header, so that every call is still checked against it.
// Its accessor (LibTiff(), LibSpng() ...) loads the library on the first
// call, from any thread; where it cannot be loaded every call throws the read
// error, or the write error for LibraryUse::Write, with the reason on a
// second line, before the codec has done anything.

#include <string>

// What the caller was doing when a library turned out missing: it fails as a
// file that cannot be read, or one that cannot be written.
enum class LibraryUse { Read, Write };

// A library opened by its SONAME (the one of the headers the program was
// built with) and never closed; its functions are looked up by name.
class SharedLibrary {
 public:
  explicit SharedLibrary(const char* soname);
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // The function called name, as the table's pointer type (null where the
  // library or the function is missing).
  template <class Function>
  void Find(Function& function, const char* name) {
    function = reinterpret_cast<Function>(Symbol(name));
  }

  // Throws the read (or write) error, the loader's reason on a second line,
  // when the library or one of its functions was not found.
  void Check(LibraryUse use) const;

 private:
  void* Symbol(const char* name);

  void* handle_ = nullptr;
  std::string failure_;  // the first reason; empty when everything was found
};

// The table of a library's functions, filled by find(library, table) at the
// first call: once for each Table, however many threads ask at the same time.
template <class Table, class FindAll>
const Table& LoadedTable(const char* soname, LibraryUse use, FindAll find) {
  struct Loaded : SharedLibrary {
    Table table;
    Loaded(const char* name, FindAll& findAll) : SharedLibrary(name) { findAll(*this, table); }
  };
  static const Loaded loaded(soname, find);
  loaded.Check(use);
  return loaded.table;
}

// A table member per function, typed from the declaration in the header.
#define BMPFX_LIBRARY_MEMBER(name) decltype(&::name) name = nullptr;
// In LoadedTable's find: looks up the member of `table` in `library`.
#define BMPFX_LIBRARY_FIND(name) library.Find(table.name, #name);
