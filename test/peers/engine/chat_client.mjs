// The app's side of a chat, as a connect-node client of the engine over its socket:
//   node chat_client.mjs <socket> <command> [arguments...]
// prints one JSON line with what the engine answered. Commands: signin, ask <text> [conversation],
// ask-bytes <n>, watch-ask <text>, start <text> (reads until Started, then closes the stream), stop <text>
// (stops the turn once it started), running, list, get <conversation>, call <method> <json> (a
// unary ChatService call; prints its answer as JSON), send <json> (a whole SendMessageRequest,
// such as one with a decision; prints the events).
import { fromJson, toJson } from "@bufbuild/protobuf";
import { Code, ConnectError } from "@connectrpc/connect";
import { engineClients, out, signIn } from "./engine_peer.mjs";
import {
  ChatService,
  GetConversationResponseSchema,
  ListConversationsResponseSchema,
  SendMessageRequestSchema,
  SendMessageResponseSchema,
  WatchActivityResponseSchema,
} from "./gen/ostrel/engine/v1/chat_service_pb.js";

const [socketPath, command, ...args] = process.argv.slice(2);
const { transport, client: chat, accounts } = engineClients(socketPath, ChatService);
const event = (m) => toJson(SendMessageResponseSchema, m);

async function ask(text, conversationId = "", onEvent = () => {}, signal = undefined) {
  const events = [];
  for await (const m of chat.sendMessage({ text, conversationId }, { signal })) {
    events.push(event(m));
    if (await onEvent(m)) break;
  }
  return events;
}

async function main() {
  switch (command) {
    case "signin":
      out(await signIn(accounts));
      break;
    case "ask":
      out({ events: await ask(args[0], args[1] ?? "") });
      break;
    case "send": {
      const events = [];
      for await (const m of chat.sendMessage(fromJson(SendMessageRequestSchema, JSON.parse(args[0])))) {
        events.push(event(m));
      }
      out({ events });
      break;
    }
    case "ask-bytes":
      // A question of that many bytes.
      out({ events: await ask("a".repeat(Number(args[0]))) });
      break;
    case "watch-ask": {
      const abort = new AbortController();
      const watch = await transport.stream(
        ChatService.method.watchActivity, abort.signal, undefined, undefined,
        (async function* () { yield {}; })());
      // The headers came: the watcher is subscribed before the question is asked.
      const events = await ask(args[0]);
      const turnId = events[0].started.turnId;
      const activity = [];
      for await (const m of watch.message) {
        activity.push(toJson(WatchActivityResponseSchema, m));
        if (m.event.case === "turnFinished" && m.event.value.turnId === turnId) break;
      }
      abort.abort();
      out({ events, activity });
      break;
    }
    case "start": {
      // The app closes its stream as soon as the turn exists.
      const abort = new AbortController();
      let started;
      try {
        await ask(args[0], "", (m) => {
          started = toJson(SendMessageResponseSchema, m).started;
          abort.abort();
          return true;
        }, abort.signal);
      } catch (e) {
        if (ConnectError.from(e).code !== Code.Canceled) throw e;
      }
      out({ started });
      break;
    }
    case "stop": {
      const events = await ask(args[0], "", async (m) => {
        if (m.event.case === "started") await chat.stopTurn({ turnId: m.event.value.turnId });
        return false;
      });
      out({ events });
      break;
    }
    case "running":
      out({ turnIds: (await chat.listRunningTurns({})).turnIds });
      break;
    case "list":
      out(toJson(ListConversationsResponseSchema, await chat.listConversations({})));
      break;
    case "get":
      out(toJson(GetConversationResponseSchema, await chat.getConversation({ id: args[0] })));
      break;
    case "call": {
      const method = ChatService.method[args[0]];
      const answer = await chat[args[0]](JSON.parse(args[1]));
      out(toJson(method.output, answer));
      break;
    }
    default:
      throw new Error(`unknown command ${command}`);
  }
}

main().catch((e) => {
  const err = ConnectError.from(e);
  out({ error: { code: Code[err.code], message: err.rawMessage } });
  process.exit(0);
});
