// The engine's intrusive lists: order after each operation and the state of unlinked nodes.
#include <gtest/gtest.h>

#include <vector>

#include "engine/private/orvexEngineInternal.h"

namespace {

struct Item {
    int Id;
    ORV_LIST Node;
};

std::vector<int> Order(ORV_LIST *List)
{
    std::vector<int> ids;
    for (ORV_LIST *n = List->Next; n != List; n = n->Next)
        ids.push_back(QN_CONTAINER_OF(n, Item, Node)->Id);
    // The backward links agree.
    std::vector<int> back;
    for (ORV_LIST *n = List->Prev; n != List; n = n->Prev)
        back.insert(back.begin(), QN_CONTAINER_OF(n, Item, Node)->Id);
    EXPECT_EQ(ids, back);
    return ids;
}

class List : public ::testing::Test {
protected:
    void SetUp() override
    {
        ORV_ListInit(&a);
        ORV_ListInit(&b);
        for (int i = 0; i < 6; ++i)
            items[i] = Item{i, {nullptr, nullptr}};
    }
    ORV_LIST a, b;
    Item items[6];
};

TEST_F(List, InsertRemoveAndLinkState)
{
    EXPECT_TRUE(ORV_ListIsEmpty(&a));
    EXPECT_FALSE(ORV_ListIsNodeLinked(&items[0].Node));
    ORV_ListInsertTailNode(&a, &items[1].Node);
    EXPECT_TRUE(ORV_ListIsTheOnlyNode(&items[1].Node));
    ORV_ListInsertHeadNode(&a, &items[0].Node);
    ORV_ListInsertTailNode(&a, &items[2].Node);
    EXPECT_FALSE(ORV_ListIsTheOnlyNode(&items[1].Node));
    EXPECT_EQ((std::vector<int>{0, 1, 2}), Order(&a));
    ORV_ListRemoveNode(&items[1].Node);
    EXPECT_FALSE(ORV_ListIsNodeLinked(&items[1].Node));
    EXPECT_EQ(nullptr, items[1].Node.Prev);
    EXPECT_EQ(&items[0].Node, ORV_ListRemoveHeadNode(&a));
    EXPECT_EQ(&items[2].Node, ORV_ListRemoveTailNode(&a));
    EXPECT_TRUE(ORV_ListIsEmpty(&a));
    EXPECT_FALSE(ORV_ListIsNodeLinked(&items[2].Node));
}

TEST_F(List, MoveHeadBeforeNodeKeepsTheCyclicOrder)
{
    struct Case {
        int Node; // -1: the sentinel
        std::vector<int> Want;
    } cases[] = {
        {0, {0, 1, 2, 3}},  // already first
        {-1, {0, 1, 2, 3}}, // the sentinel
        {3, {3, 0, 1, 2}},  // the last becomes first
        {2, {2, 3, 0, 1}},
    };
    for (const Case &c : cases) {
        ORV_ListInit(&a);
        for (int i = 0; i < 4; ++i) {
            items[i].Node = {nullptr, nullptr};
            ORV_ListInsertTailNode(&a, &items[i].Node);
        }
        ORV_ListMoveHeadBeforeNode(&a, c.Node < 0 ? &a : &items[c.Node].Node);
        EXPECT_EQ(c.Want, Order(&a)) << c.Node;
    }
}

TEST_F(List, JoinPutsTheSourceInFrontAndEmptiesIt)
{
    ORV_ListInsertTailNode(&a, &items[0].Node);
    ORV_ListInsertTailNode(&a, &items[1].Node);
    ORV_ListJoin(&a, &b); // empty source
    EXPECT_EQ((std::vector<int>{0, 1}), Order(&a));
    ORV_ListInsertTailNode(&b, &items[2].Node);
    ORV_ListInsertTailNode(&b, &items[3].Node);
    ORV_ListJoin(&a, &b);
    EXPECT_EQ((std::vector<int>{2, 3, 0, 1}), Order(&a));
    EXPECT_TRUE(ORV_ListIsEmpty(&b));
    ORV_ListJoin(&b, &a); // into an empty target
    EXPECT_EQ((std::vector<int>{2, 3, 0, 1}), Order(&b));
}

TEST_F(List, BucketListHeadAndTail)
{
    ORV_SH_LIST bucket;
    ORV_ShListInit(&bucket);
    ORV_ShListInsertTailNode(&bucket, &items[1].Node);
    ORV_ShListInsertHeadNode(&bucket, &items[0].Node);
    ORV_ShListInsertTailNode(&bucket, &items[2].Node);
    std::vector<int> ids;
    ORV_LIST *n = bucket;
    do {
        ids.push_back(QN_CONTAINER_OF(n, Item, Node)->Id);
        n = n->Next;
    } while (n != bucket);
    EXPECT_EQ((std::vector<int>{0, 1, 2}), ids);
    ORV_ShListRemoveNode(&bucket, &items[0].Node);
    EXPECT_EQ(&items[1].Node, bucket);
    ORV_ShListRemoveNode(&bucket, &items[2].Node);
    ORV_ShListRemoveNode(&bucket, &items[1].Node);
    EXPECT_TRUE(ORV_ShListIsEmpty(&bucket));
    EXPECT_FALSE(ORV_ListIsNodeLinked(&items[1].Node));
}

// Enumerations walking a list survive the removal of the node they would visit next.
TEST_F(List, RemovalMovesEnumerationsOn)
{
    for (int i = 0; i < 3; ++i)
        ORV_ListInsertTailNode(&a, &items[i].Node);
    ORV_LIST enums;
    ORV_ListInit(&enums);
    ORV_FLOW_ENUM onFirst{0, {nullptr, nullptr}, &items[1].Node}, onLast{0, {nullptr, nullptr}, &items[2].Node},
        elsewhere{0, {nullptr, nullptr}, &items[0].Node};
    for (ORV_FLOW_ENUM *e : {&onFirst, &onLast, &elsewhere})
        ORV_ListInsertTailNode(&enums, &e->ListNode);
    ORV_EFlowUpdateEnumsAndRemoveItemNode(&enums, &items[1].Node);
    EXPECT_EQ(&items[2].Node, onFirst.Item);
    ORV_EFlowUpdateEnumsAndRemoveItemNode(&enums, &items[2].Node);
    EXPECT_EQ(&a, onFirst.Item); // the sentinel: that enumeration is over
    EXPECT_EQ(&a, onLast.Item);
    EXPECT_EQ(&items[0].Node, elsewhere.Item);
    EXPECT_EQ((std::vector<int>{0}), Order(&a));
    EXPECT_FALSE(ORV_ListIsNodeLinked(&items[1].Node));
}

TEST(EngineTime, NonZeroStamp)
{
    EXPECT_EQ(1, ORV_ETimeNZ(0));
    EXPECT_EQ(5, ORV_ETimeNZ(5));
    EXPECT_EQ(-3, ORV_ETimeNZ(-3));
    alignas(2) static char flow[2];
    const ORV_DFLOW d = _ORV_DFlowFromFlow(flow, 1);
    EXPECT_FALSE(_ORV_DFlowIsLanToWan(d));
    EXPECT_EQ(static_cast<void *>(flow), _ORV_DFlowToFlow(d));
    EXPECT_TRUE(_ORV_DFlowIsLanToWan(_ORV_DFlowFromFlow(flow, 0)));
}

} // namespace
