// Apartment membership of threads. There is one apartment model, the multithreaded one: any
// thread of the process may call any object, and initialisation is only bookkeeping that keeps
// the init/uninit pairs of each thread balanced. Each thread calls for itself.
#pragma once

#include "com/hresult.h"

namespace vidane::com {

// Joins the calling thread to the multithreaded apartment: S_OK the first time, S_FALSE when
// the thread has already joined (each success must be balanced by UninitializeApartment).
HRESULT InitializeApartment();
// Balances one successful InitializeApartment of the calling thread; extra calls are ignored.
void UninitializeApartment();
// True while the calling thread has more initialisations than uninitialisations.
bool IsApartmentInitialized();

// Joins the calling thread to the apartment for the life of the object.
class ApartmentMembership {
 public:
  ApartmentMembership() : joined_(InitializeApartment() >= 0) {}
  ~ApartmentMembership() {
    if (joined_) UninitializeApartment();
  }
  ApartmentMembership(const ApartmentMembership&) = delete;
  ApartmentMembership& operator=(const ApartmentMembership&) = delete;

 private:
  const bool joined_;
};

}  // namespace vidane::com
