# Richards ("Are We Fast Yet?" suite): Martin Richards' simulation of an operating
# system's task dispatcher: an idle task, a worker, two handlers and two devices pass
# packets through queues; the result is checked by the counts of queued packets (23246)
# and of holds (9297). Task functions are closures, as in the suite.
import sys

IDLER, WORKER, HANDLER_A, HANDLER_B, DEVICE_A, DEVICE_B = range(6)
DEVICE_PACKET_KIND = 0
WORK_PACKET_KIND = 1
DATA_SIZE = 4


class RBObject:
    def append(self, packet, queue_head):
        packet.link = None
        if queue_head is None:
            return packet
        mouse = queue_head
        link = mouse.link
        while link is not None:
            mouse = link
            link = mouse.link
        mouse.link = packet
        return queue_head


class DeviceTaskDataRecord(RBObject):
    def __init__(self):
        self.pending = None


class HandlerTaskDataRecord(RBObject):
    def __init__(self):
        self.work_in = None
        self.device_in = None

    def device_in_add(self, packet):
        self.device_in = self.append(packet, self.device_in)

    def work_in_add(self, packet):
        self.work_in = self.append(packet, self.work_in)


class IdleTaskDataRecord(RBObject):
    def __init__(self):
        self.control = 1
        self.count = 10000


class WorkerTaskDataRecord(RBObject):
    def __init__(self):
        self.destination = HANDLER_A
        self.count = 0


class Packet(RBObject):
    def __init__(self, link, identity, kind):
        self.link = link
        self.identity = identity
        self.kind = kind
        self.datum = 0
        self.data = [0] * DATA_SIZE


class TaskState(RBObject):
    def __init__(self):
        self.packet_pending = False
        self.task_waiting = False
        self.task_holding = False

    def is_packet_pending(self):
        return self.packet_pending

    def is_task_waiting(self):
        return self.task_waiting

    def is_task_holding(self):
        return self.task_holding

    def set_packet_pending(self):
        self.packet_pending = True
        self.task_waiting = False
        self.task_holding = False
        return self

    def set_running(self):
        self.packet_pending = False
        self.task_waiting = False
        self.task_holding = False
        return self

    def set_waiting(self):
        self.packet_pending = False
        self.task_holding = False
        self.task_waiting = True
        return self

    def set_waiting_with_packet(self):
        self.task_holding = False
        self.task_waiting = True
        self.packet_pending = True
        return self

    def is_task_holding_or_waiting(self):
        return self.task_holding or (not self.packet_pending and self.task_waiting)

    def is_waiting_with_packet(self):
        return self.packet_pending and self.task_waiting and not self.task_holding


class TaskControlBlock(TaskState):
    def __init__(self, link, identity, priority, initial_input, state, handle, task_fn):
        super().__init__()
        self.link = link
        self.identity = identity
        self.priority = priority
        self.input = initial_input
        self.packet_pending = state.is_packet_pending()
        self.task_waiting = state.is_task_waiting()
        self.task_holding = state.is_task_holding()
        self.handle = handle
        self.task_fn = task_fn

    def add_input_and_check_priority(self, packet, old_task):
        if self.input is None:
            self.input = packet
            self.packet_pending = True
            if self.priority > old_task.priority:
                return self
        else:
            self.input = self.append(packet, self.input)
        return old_task

    def run_task(self):
        message = None
        if self.is_waiting_with_packet():
            message = self.input
            self.input = message.link
            if self.input is None:
                self.set_running()
            else:
                self.set_packet_pending()
        return self.task_fn(message, self.handle)


class Scheduler(RBObject):
    def __init__(self):
        self.task_list = None
        self.current_task = None
        self.current_task_identity = 0
        self.task_table = [None] * 6
        self.queue_count = 0
        self.hold_count = 0

    def create_device(self, identity, priority, work, state):
        def device(packet, data):
            if packet is None:
                packet = data.pending
                if packet is None:
                    return self.wait()
                data.pending = None
                return self.queue_packet(packet)
            data.pending = packet
            return self.hold_self()

        self.create_task(identity, priority, work, state, DeviceTaskDataRecord(), device)

    def create_handler(self, identity, priority, work, state):
        def handler(packet, data):
            if packet is not None:
                if packet.kind == WORK_PACKET_KIND:
                    data.work_in_add(packet)
                else:
                    data.device_in_add(packet)
            work_packet = data.work_in
            if work_packet is None:
                return self.wait()
            count = work_packet.datum
            if count >= DATA_SIZE:
                data.work_in = work_packet.link
                return self.queue_packet(work_packet)
            device_packet = data.device_in
            if device_packet is None:
                return self.wait()
            data.device_in = device_packet.link
            device_packet.datum = work_packet.data[count]
            work_packet.datum = count + 1
            return self.queue_packet(device_packet)

        self.create_task(identity, priority, work, state, HandlerTaskDataRecord(), handler)

    def create_idler(self, identity, priority, work, state):
        def idler(packet, data):
            data.count -= 1
            if data.count == 0:
                return self.hold_self()
            if data.control % 2 == 0:
                data.control = data.control // 2
                return self.release(DEVICE_A)
            data.control = ((data.control - 1) // 2) ^ 53256
            return self.release(DEVICE_B)

        self.create_task(identity, priority, work, state, IdleTaskDataRecord(), idler)

    def create_worker(self, identity, priority, work, state):
        def worker(packet, data):
            if packet is None:
                return self.wait()
            data.destination = HANDLER_B if data.destination == HANDLER_A else HANDLER_A
            packet.identity = data.destination
            packet.datum = 0
            for i in range(DATA_SIZE):
                data.count += 1
                if data.count > 26:
                    data.count = 1
                packet.data[i] = 65 + data.count - 1
            return self.queue_packet(packet)

        self.create_task(identity, priority, work, state, WorkerTaskDataRecord(), worker)

    def create_task(self, identity, priority, work, state, data, task_fn):
        tcb = TaskControlBlock(self.task_list, identity, priority, work, state, data, task_fn)
        self.task_list = tcb
        self.task_table[identity] = tcb

    def start(self):
        self.create_idler(IDLER, 0, None, TaskState().set_running())
        queue = Packet(None, WORKER, WORK_PACKET_KIND)
        queue = Packet(queue, WORKER, WORK_PACKET_KIND)
        self.create_worker(WORKER, 1000, queue, TaskState().set_waiting_with_packet())
        queue = Packet(None, DEVICE_A, DEVICE_PACKET_KIND)
        queue = Packet(queue, DEVICE_A, DEVICE_PACKET_KIND)
        queue = Packet(queue, DEVICE_A, DEVICE_PACKET_KIND)
        self.create_handler(HANDLER_A, 2000, queue, TaskState().set_waiting_with_packet())
        queue = Packet(None, DEVICE_B, DEVICE_PACKET_KIND)
        queue = Packet(queue, DEVICE_B, DEVICE_PACKET_KIND)
        queue = Packet(queue, DEVICE_B, DEVICE_PACKET_KIND)
        self.create_handler(HANDLER_B, 3000, queue, TaskState().set_waiting_with_packet())
        self.create_device(DEVICE_A, 4000, None, TaskState().set_waiting())
        self.create_device(DEVICE_B, 5000, None, TaskState().set_waiting())
        self.schedule()
        return self.queue_count == 23246 and self.hold_count == 9297

    def find_task(self, identity):
        t = self.task_table[identity]
        if t is None:
            raise RuntimeError("find_task failed")
        return t

    def hold_self(self):
        self.hold_count += 1
        current = self.current_task
        current.task_holding = True
        return current.link

    def queue_packet(self, packet):
        task = self.find_task(packet.identity)
        self.queue_count += 1
        packet.link = None
        packet.identity = self.current_task_identity
        return task.add_input_and_check_priority(packet, self.current_task)

    def release(self, identity):
        task = self.find_task(identity)
        task.task_holding = False
        if task.priority > self.current_task.priority:
            return task
        return self.current_task

    def wait(self):
        current = self.current_task
        current.task_waiting = True
        return current

    def schedule(self):
        self.current_task = self.task_list
        while self.current_task is not None:
            if self.current_task.is_task_holding_or_waiting():
                self.current_task = self.current_task.link
            else:
                self.current_task_identity = self.current_task.identity
                self.current_task = self.current_task.run_task()


class Richards:
    def benchmark(self):
        return Scheduler().start()

    def verify_result(self, result):
        return result


def main():
    inner_iterations = 100  # awfy-size quick=2
    bench = Richards()
    for _ in range(inner_iterations):
        if not bench.verify_result(bench.benchmark()):
            sys.exit("Richards: wrong result")
    print(f"Richards: {inner_iterations} iterations verified")


main()
