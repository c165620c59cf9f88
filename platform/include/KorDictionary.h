// The runtime dictionary: which interfaces exist and which classes implement
// them through which tie creators.
#pragma once

#include "KorTypes.h"

class KorBaseUnknown;
class KorMetaClass;

extern "C" {
// A tie creator: (implementation, second object passed through) to a counted
// interface pointer, or null.
typedef KorBaseUnknown* (*KorTieCreator)(KorBaseUnknown* implementation,
                                         KorBaseUnknown* second);
}

// The class identifier of metaobjects, passed with every interface entry.
extern MORDANE_API const CLSID CLSID_KorMetaClass;

// The record of one interface entry, as AddDictionary registered it.
struct info_dic {
  const IID* iid;
  const CLSID* clsid;
  const char* name;
  const char* functionName;
  void* function;
  KorMetaClass* metaObject;
  void* reserved1;
  void* reserved2;
  int flags;
  int version;
  int kind;
  void* reserved3;
  info_dic* next;
};

// Registers an interface: its identifier, the class identifier of its
// metaobject, its name, the name and address of its metaobject function, its
// metaobject and the remaining registration values, kept as given. Answers
// the record, or null when memory is short or iid/name is missing. An
// interface registered twice keeps its first record, which is answered again.
MORDANE_API info_dic* AddDictionary(const IID& iid, const CLSID& clsid, const char* name,
                                    const char* functionName, void* function,
                                    KorMetaClass* metaObject, void* reserved1, void* reserved2,
                                    int flags, int version, int kind, void* reserved3);

// Lookups, for the runtime's queries and for hosts that inspect it.
MORDANE_API const info_dic* KorDictionaryFindInterface(const IID& iid);
MORDANE_API const info_dic* KorDictionaryFindInterfaceByName(const char* name);
// The creator registered for `implementation` answering `iid`, or null.
MORDANE_API KorTieCreator KorDictionaryFindCreator(const KorMetaClass* implementation,
                                                   const IID& iid);
