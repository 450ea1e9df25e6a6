// Small shared pieces of the engine core: its intrusive lists, the directed-flow word and the
// time stamp that is never 0. Nothing here allocates or locks: one thread runs each engine.
#ifndef ORVEX_ENGINE_INTERNAL_H
#define ORVEX_ENGINE_INTERNAL_H

#include <stdint.h>

#include "engine/platform/orvbase.h"

// A circular doubly linked list through a sentinel head. An empty list points to itself; a node
// on no list has both links null (nodes start zeroed and every removal clears them).
typedef struct _ORV_LIST {
    struct _ORV_LIST *Next;
    struct _ORV_LIST *Prev;
} ORV_LIST;

static inline ORV_LIST *ORV_ListInit(ORV_LIST *List)
{
    List->Next = List->Prev = List;
    return List;
}
static inline BOOL ORV_ListIsEmpty(const ORV_LIST *List)
{
    return List->Next == List;
}
static inline BOOL ORV_ListIsNodeLinked(const ORV_LIST *Node)
{
    return Node->Next != nullptr;
}
static inline BOOL ORV_ListIsTheOnlyNode(const ORV_LIST *Node)
{
    return Node->Next == Node->Prev;
}

static inline void _ORV_ListInsertBetween(ORV_LIST *Node, ORV_LIST *Prev, ORV_LIST *Next)
{
    Node->Prev = Prev;
    Node->Next = Next;
    Prev->Next = Node;
    Next->Prev = Node;
}
static inline void ORV_ListInsertHeadNode(ORV_LIST *List, ORV_LIST *Node)
{
    _ORV_ListInsertBetween(Node, List, List->Next);
}
static inline void ORV_ListInsertTailNode(ORV_LIST *List, ORV_LIST *Node)
{
    _ORV_ListInsertBetween(Node, List->Prev, List);
}
static inline void ORV_ListRemoveNode(ORV_LIST *Node)
{
    Node->Prev->Next = Node->Next;
    Node->Next->Prev = Node->Prev;
    Node->Next = Node->Prev = nullptr;
}
static inline ORV_LIST *ORV_ListRemoveHeadNode(ORV_LIST *List)
{
    ORV_LIST *node = List->Next;
    ORV_ListRemoveNode(node);
    return node;
}
static inline ORV_LIST *ORV_ListRemoveTailNode(ORV_LIST *List)
{
    ORV_LIST *node = List->Prev;
    ORV_ListRemoveNode(node);
    return node;
}
// Re-seats the sentinel just before Node: Node becomes the first element, the cyclic order of the
// elements stays.
static inline void ORV_ListMoveHeadBeforeNode(ORV_LIST *List, ORV_LIST *Node)
{
    if (Node == List || List->Next == Node)
        return;
    List->Prev->Next = List->Next; // take the sentinel out of the cycle
    List->Next->Prev = List->Prev;
    _ORV_ListInsertBetween(List, Node->Prev, Node);
}
// Source's elements, in their order, go in front of Target's first element; Source is left empty.
static inline void ORV_ListJoin(ORV_LIST *Target, ORV_LIST *Source)
{
    if (ORV_ListIsEmpty(Source))
        return;
    ORV_LIST *first = Source->Next, *last = Source->Prev;
    last->Next = Target->Next;
    Target->Next->Prev = last;
    Target->Next = first;
    first->Prev = Target;
    ORV_ListInit(Source);
}

// A list known by its first node, circular without sentinel (null when empty): hash buckets.
typedef ORV_LIST *ORV_SH_LIST;

static inline void ORV_ShListInit(ORV_SH_LIST *List)
{
    *List = nullptr;
}
static inline BOOL ORV_ShListIsEmpty(const ORV_SH_LIST *List)
{
    return *List == nullptr;
}
static inline void ORV_ShListInsertTailNode(ORV_SH_LIST *List, ORV_LIST *Node)
{
    if (!*List) {
        Node->Next = Node->Prev = Node;
        *List = Node;
        return;
    }
    _ORV_ListInsertBetween(Node, (*List)->Prev, *List);
}
static inline void ORV_ShListInsertHeadNode(ORV_SH_LIST *List, ORV_LIST *Node)
{
    ORV_ShListInsertTailNode(List, Node);
    *List = Node;
}
static inline void ORV_ShListRemoveNode(ORV_SH_LIST *List, ORV_LIST *Node)
{
    if (Node->Next == Node) {
        *List = nullptr;
    } else {
        if (*List == Node)
            *List = Node->Next;
        Node->Prev->Next = Node->Next;
        Node->Next->Prev = Node->Prev;
    }
    Node->Next = Node->Prev = nullptr;
}

// A flow pointer whose bit 0 carries the direction (1: WAN to LAN); flows are 2-byte aligned.
typedef uintptr_t ORV_DFLOW;
static inline ORV_DFLOW _ORV_DFlowFromFlow(const void *Flow, int IsWanToLan)
{
    return reinterpret_cast<uintptr_t>(Flow) | (IsWanToLan ? 1u : 0u);
}
static inline void *_ORV_DFlowToFlow(ORV_DFLOW DFlow)
{
    return reinterpret_cast<void *>(DFlow & ~static_cast<uintptr_t>(1));
}
static inline BOOL _ORV_DFlowIsLanToWan(ORV_DFLOW DFlow)
{
    return (DFlow & 1u) == 0;
}

// Stored time stamps use 0 for "not set": a time that happens to be 0 is stored as 1.
static inline int32_t ORV_ETimeNZ(int32_t TimeMS)
{
    return TimeMS ? TimeMS : 1;
}

#endif
